// Windows: the packet parsed by Exempi's XMP core, built from Debian's source package and linked
// into thistle.dll (cmake/EpsxmpXmpCore.cmake), through the C++ classes that Exempi's C
// interface wraps on Linux. Each step below is the one that interface takes: xmp_init,
// xmp_new_empty, xmp_parse, xmp_iterator_new, xmp_iterator_next, xmp_namespace_prefix and
// xmp_terminate.
#include <algorithm>
#include <mutex>
#include <string>

#define TXMP_STRING_TYPE std::string
#include <XMP.hpp>
#include <XMP.incl_cpp>

#include "packet_properties.hpp"

namespace thistle {
namespace {

// Exempi installs this callback so that every error the toolkit reports is thrown, never
// passed over.
bool ThrowEveryError(void* /*context*/, XMP_ErrorSeverity /*severity*/, XMP_Int32 /*cause*/,
                     XMP_StringPtr /*message*/) {
  return false;
}

bool StartToolkit() {
  try {
    if (!SXMPMeta::Initialize()) {
      return false;
    }
    SXMPMeta::SetDefaultErrorCallback(&ThrowEveryError, nullptr, 1);
    return true;
  } catch (const XMP_Error&) {
    return false;
  }
}

// The toolkit is started at the first packet and started again after a packet that declared a
// namespace it did not know (ParsePacket); parses are serialised as on Linux.
std::mutex parseLock;

// The packet parsed and its leaves walked; under parseLock, with the toolkit started.
void ParseAndWalk(const std::vector<std::uint8_t>& bytes, Properties& out) {
  SXMPMeta xmp;
  try {
    xmp.ParseFromBuffer(reinterpret_cast<XMP_StringPtr>(bytes.data()),
                        static_cast<XMP_StringLen>(bytes.size()), kXMP_RequireXMPMeta);
  } catch (const XMP_Error& error) {
    out.status = THISTLE_NOT_XMP;
    out.message = ParseErrorMessage(error.GetID());
    return;
  }
  try {
    SXMPIterator iterator(xmp, nullptr, nullptr, kXMP_IterJustLeafNodes);
    std::string schema;
    std::string path;
    std::string value;
    XMP_OptionBits options = 0;
    while (iterator.Next(&schema, &path, &value, &options)) {
      // Leaf nodes that are schema nodes or empty structures have no path of their own.
      if (path.empty()) {
        continue;
      }
      out.Add(schema.c_str(), path.c_str(), value.c_str());
    }
  } catch (const XMP_Error&) {
    // The walk stops; what it found stands, as when xmp_iterator_new fails on Linux.
  }
  RestoreAltTextItems(
      bytes,
      [](const std::string& uri) {
        std::string name;
        try {
          if (!SXMPMeta::GetNamespacePrefix(uri.c_str(), &name)) {
            name.clear();
          }
        } catch (const XMP_Error&) {
          name.clear();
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
  static bool ready = StartToolkit();
  if (!ready) {
    out.status = THISTLE_NO_PARSER;
    out.message = "the XMP parser did not start";
    return;
  }
  const bool registers = std::ranges::any_of(declared, [](const std::string& uri) {
    try {
      return !SXMPMeta::GetNamespacePrefix(uri.c_str(), nullptr);
    } catch (const XMP_Error&) {
      return true;
    }
  });
  ParseAndWalk(bytes, out);
  if (registers) {
    SXMPMeta::Terminate();
    ready = StartToolkit();
  }
}

}  // namespace thistle
