/*
 * Decides from a file's first bytes whether it goes to the module and under which type id.
 * IdentifyFile reads the head once, tries the DOS EPS magic and then the plain PostScript one, and
 * for a DOS file also checks the section's place against the file size. Each refusal returns with
 * typeId still 0, and a damaged but usable file gets a warning beside its type id. ScanWasCut
 * belongs after the scan, since it relies on how far the source has been read.
 */
#include "file_type.hpp"

#include <epsxmp/epsxmp.h>

#include <array>
#include <cstring>

namespace epsxmp::refhost {

namespace {

constexpr std::array<std::uint8_t, 4> kDosMagic = {0xC5, 0xD0, 0xD3, 0xC6};
constexpr std::array<std::uint8_t, 4> kPostScript = {'%', '!', 'P', 'S'};

// Each byte is widened before its shift, so a top byte of 0x80 or more never lands in a signed
// int's sign bit. Bytes 1E 01 00 00 give 0x11E, 286.
std::uint32_t Le32(const std::uint8_t* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

}  // namespace

FileType IdentifyFile(FileSource& source) {
  FileType type;
  std::array<std::uint8_t, kDosHeaderBytes> head{};
  const std::optional<std::size_t> got = source.ReadAt(0, head);
  if (!got) {
    type.refusal = "read error";
    return type;
  }
  if (*got == 0) {
    type.refusal = "empty file, not EPS";
    return type;
  }
  if (*got >= 4 && std::memcmp(head.data(), kDosMagic.data(), 4) == 0) {
    type.hasSignature = true;
    // The fields at offsets 4 and 8 may be used only once the whole header has been read.
    // hasSignature is already set, so such a file is refused but still marked as carrying the
    // magic.
    if (*got < kDosHeaderBytes) {
      type.refusal = "truncated DOS EPS header (" + std::to_string(*got) + " of 30 bytes)";
      return type;
    }
    type.psOffset = Le32(&head[4]);
    type.psLength = Le32(&head[8]);
    // A stream is taken up to the section's end to tell; what is taken is kept for the scan.
    const std::uint64_t sectionEnd = std::uint64_t{type.psOffset} + type.psLength;
    // The sum is 64-bit because two 32-bit fields can add up past 0xFFFFFFFF. The extra byte
    // matters for a section of length 0: the next test needs a size above psOffset, which a count
    // stopped at sectionEnd could not show.
    const std::optional<std::uint64_t> size = source.SizeUpTo(sectionEnd + 1);
    if (!size) {
      type.refusal = "read error";
      return type;
    }
    if (type.psOffset >= *size) {
      type.refusal = "the DOS EPS header puts the PostScript section at offset " +
                     std::to_string(type.psOffset) + ", past the end of the file (" + std::to_string(*size) +
                     " bytes)";
      return type;
    }
    // With offset 30 and length 100 the section ends at 130: a file of 120 bytes is accepted with
    // this warning, one of 30 bytes was refused above.
    if (sectionEnd > *size) {
      type.warning = "the PostScript section runs past the end of the file (truncated?)";
    }
    type.typeId = EPSXMP_TYPE_EPS_TIFF;
    return type;
  }
  if (*got >= 4 && std::memcmp(head.data(), kPostScript.data(), 4) == 0) {
    type.hasSignature = true;
    type.typeId = EPSXMP_TYPE_EPS;
    return type;
  }
  type.refusal = "not an EPS file: it starts with neither %!PS nor the DOS EPS header C5 D0 D3 C6";
  return type;
}

bool ScanWasCut(FileSource& source) {
  if (source.readExtent() < kScanLimit) {
    return false;
  }
  // One byte past the limit is enough to tell a file that ends exactly there from one that goes
  // on. A size that cannot be read counts as not cut.
  const std::optional<std::uint64_t> size = source.SizeUpTo(kScanLimit + 1);
  return size && *size > kScanLimit;
}

}  // namespace epsxmp::refhost
