#include "thistle.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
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
  thistle::Properties properties;
  if (readResult != 0) {
    properties.status = THISTLE_NOT_READ;
    properties.message = "the packet could not be read";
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
  return readResult == 0 && properties.status != THISTLE_NOT_XMP ? 0 : 1;
}

}  // extern "C"
