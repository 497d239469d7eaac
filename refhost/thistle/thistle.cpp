#include "thistle.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#if defined(THISTLE_HAVE_EXEMPI)
#include <exempi/xmp.h>
#include <exempi/xmperrors.h>

#include <iostream>
#endif

namespace {

std::mutex sinkLock;
ThistleSink currentSink{};
std::atomic<std::uint32_t> calls{0};

ThistleSink Sink() {
  const std::lock_guard<std::mutex> hold(sinkLock);
  return currentSink;
}

// The packet's properties as owned strings; ThistleProperty views them.
struct Properties {
  std::int32_t status = THISTLE_NO_PARSER;
  std::string message = "this build has no XMP parser";
  std::vector<std::string> strings;  // schema, path, value of each property in turn
  std::vector<ThistleProperty> views;

  void Add(const char* schema, const char* path, const char* value) {
    strings.emplace_back(schema);
    strings.emplace_back(path);
    strings.emplace_back(value);
  }
  // Called once all strings are in: the vector no longer moves them.
  void MakeViews() {
    views.clear();
    for (std::size_t i = 0; i + 2 < strings.size(); i += 3) {
      views.push_back({strings[i].c_str(), strings[i + 1].c_str(), strings[i + 2].c_str()});
    }
  }
};

#if defined(THISTLE_HAVE_EXEMPI)

std::string ExempiMessage(int code) {
  switch (code) {
    case XMPErr_BadXML:
      return "malformed XML";
    case XMPErr_BadRDF:
      return "malformed RDF";
    case XMPErr_BadXMP:
      return "not XMP";
    case XMPErr_BadUnicode:
      return "invalid UTF-8";
    default:
      return "XMP parser error " + std::to_string(code);
  }
}

struct XmpDeleter {
  void operator()(XmpPtr xmp) const { xmp_free(xmp); }
};
struct IteratorDeleter {
  void operator()(XmpIteratorPtr iterator) const { xmp_iterator_free(iterator); }
};
struct StringDeleter {
  void operator()(XmpStringPtr text) const { xmp_string_free(text); }
};
using XmpString = std::unique_ptr<std::remove_pointer_t<XmpStringPtr>, StringDeleter>;

// Exempi is initialised once and kept for the life of the process. Parses are serialised:
// Exempi writes the message of a refused packet to std::cerr as well as returning its code,
// so the service mutes std::cerr for the parse and the host's stderr carries only its own
// messages.
std::mutex parseLock;

void Parse(const std::vector<std::uint8_t>& bytes, Properties& out) {
  static const bool ready = xmp_init();
  if (!ready) {
    out.status = THISTLE_NO_PARSER;
    out.message = "the XMP parser did not start";
    return;
  }
  const std::lock_guard<std::mutex> hold(parseLock);
  const std::unique_ptr<std::remove_pointer_t<XmpPtr>, XmpDeleter> xmp(xmp_new_empty());
  const std::ios::iostate cerrState = std::cerr.rdstate();
  std::cerr.setstate(std::ios::badbit);
  const bool parsed = xmp && xmp_parse(xmp.get(), reinterpret_cast<const char*>(bytes.data()), bytes.size());
  const int error = parsed ? 0 : xmp_get_error();
  std::cerr.clear(cerrState);
  if (!parsed) {
    out.status = THISTLE_NOT_XMP;
    out.message = ExempiMessage(error);
    return;
  }
  const std::unique_ptr<std::remove_pointer_t<XmpIteratorPtr>, IteratorDeleter> iterator(
      xmp_iterator_new(xmp.get(), nullptr, nullptr, XMP_ITER_JUSTLEAFNODES));
  const XmpString schema(xmp_string_new());
  const XmpString path(xmp_string_new());
  const XmpString value(xmp_string_new());
  std::uint32_t options = 0;
  while (iterator && xmp_iterator_next(iterator.get(), schema.get(), path.get(), value.get(), &options)) {
    // Leaf nodes that are schema nodes or empty structures have no path of their own.
    if (*xmp_string_cstr(path.get()) == '\0') {
      continue;
    }
    out.Add(xmp_string_cstr(schema.get()), xmp_string_cstr(path.get()), xmp_string_cstr(value.get()));
  }
  out.status = THISTLE_PARSED;
  out.message.clear();
}

#endif

}  // namespace

extern "C" {

HOST_EXPORT void ThistleSetSink(const ThistleSink* sink) {
  const std::lock_guard<std::mutex> hold(sinkLock);
  currentSink = sink != nullptr ? *sink : ThistleSink{};
}

HOST_EXPORT std::uint32_t ThistleCalls(void) { return calls.load(); }

HOST_EXPORT std::int32_t XMPSPutDocPropsImp(HostStream* packet, void* routines, void* ctx, void* data) {
  ++calls;
  std::vector<std::uint8_t> bytes;
  std::int32_t readResult = 0;
  if (packet != nullptr && packet->Read != nullptr) {
    std::uint8_t block[4096];
    for (;;) {
      std::uint32_t count = 0;
      readResult = packet->Read(packet, block, sizeof block, &count);
      if (readResult != 0 || count == 0) {
        break;
      }
      bytes.insert(bytes.end(), block, block + (count < sizeof block ? count : sizeof block));
    }
  }
  Properties properties;
  if (readResult != 0) {
    properties.status = THISTLE_NOT_READ;
    properties.message = "the packet could not be read";
  } else {
#if defined(THISTLE_HAVE_EXEMPI)
    Parse(bytes, properties);
#endif
  }
  properties.MakeViews();
  const ThistleSink sink = Sink();
  if (sink.packet != nullptr) {
    const ThistlePacket seen{packet,
                             routines,
                             ctx,
                             data,
                             bytes.data(),
                             bytes.size(),
                             readResult,
                             properties.status,
                             properties.message.c_str(),
                             properties.views.data(),
                             properties.views.size()};
    sink.packet(sink.sinkContext, &seen);
  }
  return readResult == 0 && properties.status != THISTLE_NOT_XMP ? 0 : 1;
}

}  // extern "C"
