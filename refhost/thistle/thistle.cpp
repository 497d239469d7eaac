#include "thistle.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "packet_properties.hpp"

namespace {

std::mutex sinkLock;
ThistleSink currentSink{};
std::atomic<std::uint32_t> calls{0};

ThistleSink Sink() {
  const std::lock_guard<std::mutex> hold(sinkLock);
  return currentSink;
}

// The deepest nesting of elements in the packet's XML, read the simple way: start tags open a
// level, end tags close one; comments, processing instructions, CDATA sections and
// declarations are passed over, and quoted attribute values may hold '>'. Stops counting past
// limit.
std::size_t ElementDepth(const std::vector<std::uint8_t>& xml, std::size_t limit) {
  const std::string_view text(reinterpret_cast<const char*>(xml.data()), xml.size());
  std::size_t depth = 0;
  std::size_t deepest = 0;
  std::size_t at = 0;
  auto skipPast = [&](std::string_view end) {
    const std::size_t found = text.find(end, at);
    at = found == std::string_view::npos ? text.size() : found + end.size();
  };
  while ((at = text.find('<', at)) != std::string_view::npos && deepest <= limit) {
    const std::string_view rest = text.substr(at);
    if (rest.starts_with("<!--")) {
      skipPast("-->");
    } else if (rest.starts_with("<![CDATA[")) {
      skipPast("]]>");
    } else if (rest.starts_with("<?")) {
      skipPast("?>");
    } else if (rest.starts_with("<!")) {
      skipPast(">");
    } else if (rest.starts_with("</")) {
      depth = depth > 0 ? depth - 1 : 0;
      skipPast(">");
    } else {
      // A start tag: to its '>', outside quotes; "/>" closes it at once.
      char quote = 0;
      std::size_t end = at + 1;
      for (; end < text.size(); ++end) {
        const char c = text[end];
        if (quote != 0) {
          if (c == quote) {
            quote = 0;
          }
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        }
      }
      const bool empty = end < text.size() && text[end - 1] == '/';
      if (!empty) {
        deepest = std::max(deepest, ++depth);
      }
      at = end + 1;
    }
  }
  return deepest;
}

}  // namespace

std::string thistle::ParseErrorMessage(int errorId) {
  // The toolkit's ids of the errors a parse reports (XMP_Const.h).
  switch (errorId) {
    case 201:
      return "malformed XML";
    case 202:
      return "malformed RDF";
    case 203:
      return "not XMP";
    case 205:
      return "invalid UTF-8";
    default:
      return "XMP parser error " + std::to_string(errorId);
  }
}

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
  bool tooLarge = false;
  if (packet != nullptr && packet->Read != nullptr) {
    std::uint8_t block[4096];
    for (;;) {
      std::uint32_t count = 0;
      readResult = packet->Read(packet, block, sizeof block, &count);
      if (readResult != 0 || count == 0) {
        break;
      }
      const std::size_t got = count < sizeof block ? count : sizeof block;
      if (bytes.size() + got > THISTLE_MAX_PACKET_BYTES) {
        // Read no further: what is kept of it is bounded too.
        bytes.insert(bytes.end(), block, block + (THISTLE_MAX_PACKET_BYTES - bytes.size()));
        tooLarge = true;
        break;
      }
      bytes.insert(bytes.end(), block, block + got);
    }
  }
  thistle::Properties properties;
  if (readResult != 0) {
    properties.status = THISTLE_NOT_READ;
    properties.message = "the packet could not be read";
  } else if (tooLarge) {
    properties.status = THISTLE_TOO_LARGE;
    properties.message = "larger than " + std::to_string(THISTLE_MAX_PACKET_BYTES >> 20) + " MiB: not parsed";
  } else if (ElementDepth(bytes, THISTLE_MAX_DEPTH) > THISTLE_MAX_DEPTH) {
    properties.status = THISTLE_TOO_DEEP;
    properties.message =
        "elements nested more than " + std::to_string(THISTLE_MAX_DEPTH) + " deep: not parsed";
  } else {
    thistle::ParsePacket(bytes, properties);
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
  return readResult == 0 && (properties.status == THISTLE_PARSED || properties.status == THISTLE_NO_PARSER)
             ? 0
             : 1;
}

}  // extern "C"
