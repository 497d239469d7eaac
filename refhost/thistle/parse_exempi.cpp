// Linux: the packet parsed by Debian's libexempi through its C interface.
#include <exempi/xmp.h>
#include <exempi/xmperrors.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <mutex>
#include <type_traits>

#include "packet_properties.hpp"

namespace thistle {
namespace {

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

// Exempi is started at the first packet, and started again after a packet that declared a
// namespace it did not know (ParsePacket). Parses are serialised:
// Exempi writes the message of a refused packet to std::cerr as well as returning its code,
// so the service mutes std::cerr for the parse and the host's stderr carries only its own
// messages.
std::mutex parseLock;

// The packet parsed and its leaves walked; under parseLock, with the toolkit started.
void ParseAndWalk(const std::vector<std::uint8_t>& bytes, Properties& out) {
  const std::unique_ptr<std::remove_pointer_t<XmpPtr>, XmpDeleter> xmp(xmp_new_empty());
  const std::ios::iostate cerrState = std::cerr.rdstate();
  std::cerr.setstate(std::ios::badbit);
  const bool parsed = xmp && xmp_parse(xmp.get(), reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // Exempi reports the toolkit's error id negated (XMPErr_BadXML is -201).
  const int error = parsed ? 0 : -xmp_get_error();
  std::cerr.clear(cerrState);
  if (!parsed) {
    out.status = THISTLE_NOT_XMP;
    out.message = ParseErrorMessage(error);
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
  RestoreAltTextItems(
      bytes,
      [](const std::string& uri) {
        const XmpString prefix(xmp_string_new());
        std::string name;
        if (prefix && xmp_namespace_prefix(uri.c_str(), prefix.get())) {
          name = xmp_string_cstr(prefix.get());
        }
        if (name.ends_with(':')) {
          name.pop_back();
        }
        return name;
      },
      out);
  out.status = THISTLE_PARSED;
  out.message.clear();
}

}  // namespace

void ParsePacket(const std::vector<std::uint8_t>& bytes, const std::vector<std::string>& declared,
                 Properties& out) {
  const std::lock_guard<std::mutex> hold(parseLock);
  static bool ready = xmp_init();
  if (!ready) {
    out.status = THISTLE_NO_PARSER;
    out.message = "the XMP parser did not start";
    return;
  }
  bool registers = false;
  {
    const XmpString prefix(xmp_string_new());
    registers = std::ranges::any_of(
        declared, [&](const std::string& uri) { return !xmp_namespace_prefix(uri.c_str(), prefix.get()); });
  }
  ParseAndWalk(bytes, out);
  if (registers) {
    xmp_terminate();
    ready = xmp_init();
  }
}

}  // namespace thistle
