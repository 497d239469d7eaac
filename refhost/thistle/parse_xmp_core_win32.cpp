// Windows: the packet parsed by Exempi's XMP core, built from Debian's source package and linked
// into thistle.dll (cmake/EpsxmpXmpCore.cmake), through the C++ classes that Exempi's C
// interface wraps on Linux. Each step below is the one that interface takes: xmp_init,
// xmp_new_empty, xmp_parse, xmp_iterator_new and xmp_iterator_next.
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

// The toolkit is initialised once and kept for the life of the process; parses are serialised
// as on Linux.
std::mutex parseLock;

}  // namespace

void ParsePacket(const std::vector<std::uint8_t>& bytes, Properties& out) {
  static const bool ready = StartToolkit();
  if (!ready) {
    out.status = THISTLE_NO_PARSER;
    out.message = "the XMP parser did not start";
    return;
  }
  const std::lock_guard<std::mutex> hold(parseLock);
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
  out.status = THISTLE_PARSED;
  out.message.clear();
}

}  // namespace thistle
