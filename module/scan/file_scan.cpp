#include "module/scan/file_scan.hpp"
#include "module/host_interface/host_api.hpp"
#include "module/instance/routine_table.hpp"
#include "module/scan/byte_reader.hpp"
#include "module/scan/packet_scan.hpp"

#include <array>
#include <cstring>

namespace epsxmp::scan {

namespace {

// The first four bytes of a DOS EPS binary header; its next two little-endian words give the
// PostScript section's offset and length.
constexpr std::array<std::uint8_t, 4> kBinaryHeaderMagic{0xC5, 0xD0, 0xD3, 0xC6};

// Back to the state ResetForFile leaves: the file's type id and delivery mode stay.
void RestartPass(instance::ProcState& state) noexcept {
  std::memset(state.line, 0, sizeof state.line);
  state.lineStart = 0;
  state.lineEndsCrLf = 0;
  state.psOffset = 0;
  state.psLength = 0;
  state.hasBinaryHeader = 0;
  state.inputEnded = 0;
}

}  // namespace

std::int32_t ResetForFile(ProcBlock& pb, std::uint16_t typeId, OpenInfo& info) noexcept {
  CloseFile(pb);
  std::memset(&pb.state, 0, sizeof pb.state);
  info.openReply = EPSXMP_OPEN_REPLY;
  pb.state.fileId = typeId;
  if ((info.openFlags & EPSXMP_OPEN_PROPERTIES) != 0) {
    pb.state.propertyMode = 1;
  } else if ((info.openFlags & EPSXMP_OPEN_RANGE) != 0) {
    pb.state.rangeMode = 1;
  }
  return 0;
}

std::int32_t SectionFile(ProcBlock& pb, HostStream& stream) noexcept {
  instance::CallRoutine<host::Routine::kSectionStart>(pb, std::int32_t{0}, std::int32_t{0}, std::int32_t{0});
  instance::ProcState& state = pb.state;
  CloseFile(pb);
  RestartPass(state);

  ByteReader* reader = CreateReader(stream);
  if (reader == nullptr) {
    ReportInputEnded(pb);
    return kNotScanned;
  }
  state.reader = reader;

  // The magic goes into the line buffer; a missing byte reads as 0xFF, which matches no byte
  // of it, so a file shorter than four bytes never has the header.
  for (std::size_t i = 0; i < kBinaryHeaderMagic.size(); ++i) {
    state.line[i] = static_cast<std::uint8_t>(GetReaderByte(*reader, pb));
  }
  if (std::memcmp(state.line, kBinaryHeaderMagic.data(), kBinaryHeaderMagic.size()) == 0) {
    state.hasBinaryHeader = 1;
    state.psOffset = GetLe32(*reader, pb);
    state.psLength = GetLe32(*reader, pb);
    SetReaderPos(*reader, state.psOffset);
  } else {
    SetReaderPos(*reader, 0);
  }
  return ScanPackets(pb);
}

std::int32_t ReadContent(ProcBlock& pb) noexcept {
  instance::CallRoutine<host::Routine::kInputEnded>(pb, host::kInputEndedCode, std::int32_t{0});
  return -1;
}

void CloseFile(ProcBlock& pb) noexcept {
  if (pb.state.reader == nullptr) {
    return;
  }
  ReleaseReader(*pb.state.reader);
  pb.state.reader = nullptr;
}

}  // namespace epsxmp::scan
