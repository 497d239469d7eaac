#include "thistle.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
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

// What the packet's XML would cost the parser, read the simple way: start tags open a level,
// end tags close one; every element and every attribute but a namespace declaration may become
// a node of the property tree; each distinct namespace URI declared is registered by the parser
// for the life of the process. Comments, processing instructions, CDATA sections and
// declarations are passed over, and quoted attribute values may hold '>'. Counting stops as
// soon as a count passes its limit.
struct PacketShape {
  std::size_t deepest = 0;
  std::size_t nodes = 0;
  std::unordered_set<std::string_view> namespaces;  // the URIs declared, as written
};

struct PacketLimits {
  std::size_t depth;
  std::size_t properties;
  std::size_t namespaces;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The name of the attribute whose value opens with the quote at text[quote] (name = 'value').
std::string_view AttributeName(std::string_view text, std::size_t quote) {
  std::size_t end = quote;
  while (end > 0 && IsSpace(text[end - 1])) {
    --end;
  }
  if (end == 0 || text[end - 1] != '=') {
    return {};
  }
  --end;
  while (end > 0 && IsSpace(text[end - 1])) {
    --end;
  }
  std::size_t start = end;
  while (start > 0 && !IsSpace(text[start - 1]) && text[start - 1] != '<' && text[start - 1] != '\'' &&
         text[start - 1] != '"') {
    --start;
  }
  return text.substr(start, end - start);
}

PacketShape MeasurePacket(const std::vector<std::uint8_t>& xml, const PacketLimits& limits) {
  const std::string_view text(reinterpret_cast<const char*>(xml.data()), xml.size());
  PacketShape shape;
  std::size_t depth = 0;
  std::size_t at = 0;
  auto skipPast = [&](std::string_view end) {
    const std::size_t found = text.find(end, at);
    at = found == std::string_view::npos ? text.size() : found + end.size();
  };
  auto withinLimits = [&] {
    return shape.deepest <= limits.depth && shape.nodes <= limits.properties &&
           shape.namespaces.size() <= limits.namespaces;
  };
  while (withinLimits() && (at = text.find('<', at)) != std::string_view::npos) {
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
      ++shape.nodes;
      std::size_t quoteAt = 0;
      char quote = 0;
      std::size_t end = at + 1;
      for (; end < text.size(); ++end) {
        const char c = text[end];
        if (quote != 0) {
          if (c == quote) {
            quote = 0;
            const std::string_view name = AttributeName(text, quoteAt);
            if (name == "xmlns" || name.starts_with("xmlns:")) {
              shape.namespaces.insert(text.substr(quoteAt + 1, end - quoteAt - 1));
            } else {
              ++shape.nodes;
            }
          }
        } else if (c == '"' || c == '\'') {
          quote = c;
          quoteAt = end;
        } else if (c == '>') {
          break;
        }
      }
      const bool empty = end < text.size() && text[end - 1] == '/';
      if (!empty) {
        shape.deepest = std::max(shape.deepest, ++depth);
      }
      at = end + 1;
    }
  }
  return shape;
}

// A limit from the environment variable of its name, else its default; nullopt when the
// variable is set to anything but a whole number from 1 to 4294967295.
std::optional<std::size_t> LimitSetting(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);  // read once, at the first packet
  if (text == nullptr) {
    return fallback;
  }
  const std::string_view digits(text);
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc{} || end != digits.data() + digits.size() || value == 0 || value > 4294967295U) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(value);
}

struct Settings {
  PacketLimits limits{};
  // A limit set wrongly refuses every packet, with this status and reason, rather than parse
  // with a limit the caller did not ask for.
  std::int32_t badStatus = THISTLE_PARSED;
  std::string badMessage;
};

const Settings& CurrentSettings() {
  static const Settings settings = [] {
    Settings read;
    read.limits.depth = THISTLE_MAX_DEPTH;
    const std::optional<std::size_t> properties =
        LimitSetting("THISTLE_MAX_PROPERTIES", THISTLE_MAX_PROPERTIES);
    const std::optional<std::size_t> namespaces =
        LimitSetting("THISTLE_MAX_NAMESPACES", THISTLE_MAX_NAMESPACES);
    read.limits.properties = properties.value_or(THISTLE_MAX_PROPERTIES);
    read.limits.namespaces = namespaces.value_or(THISTLE_MAX_NAMESPACES);
    const char* const wrong = !properties   ? "THISTLE_MAX_PROPERTIES"
                              : !namespaces ? "THISTLE_MAX_NAMESPACES"
                                            : nullptr;
    if (wrong != nullptr) {
      read.badStatus = !properties ? THISTLE_TOO_MANY_PROPERTIES : THISTLE_TOO_MANY_NAMESPACES;
      read.badMessage = std::string("the environment's ") + wrong +
                        " is not a whole number from 1 to 4294967295: not parsed";
    }
    return read;
  }();
  return settings;
}

// Why the service will not parse the packet, checked before the parser sees it; false when
// it may be parsed, with the namespace URIs it declares in declared.
bool Refused(const std::vector<std::uint8_t>& bytes, thistle::Properties& out,
             std::vector<std::string>& declared) {
  const Settings& settings = CurrentSettings();
  if (settings.badStatus != THISTLE_PARSED) {
    out.status = settings.badStatus;
    out.message = settings.badMessage;
    return true;
  }
  const PacketLimits& limits = settings.limits;
  const PacketShape shape = MeasurePacket(bytes, limits);
  if (shape.deepest > limits.depth) {
    out.status = THISTLE_TOO_DEEP;
    out.message = "elements nested more than " + std::to_string(limits.depth) + " deep: not parsed";
  } else if (shape.nodes > limits.properties) {
    out.status = THISTLE_TOO_MANY_PROPERTIES;
    out.message = "more than " + std::to_string(limits.properties) +
                  " properties (XML elements and attributes): not parsed";
  } else if (shape.namespaces.size() > limits.namespaces) {
    out.status = THISTLE_TOO_MANY_NAMESPACES;
    out.message = "more than " + std::to_string(limits.namespaces) + " distinct namespaces: not parsed";
  } else {
    declared.assign(shape.namespaces.begin(), shape.namespaces.end());
    return false;
  }
  return true;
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
  } else if (std::vector<std::string> declared; !Refused(bytes, properties, declared)) {
    thistle::ParsePacket(bytes, declared, properties);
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
