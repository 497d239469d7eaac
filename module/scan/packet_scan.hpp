// The search for XMP packets in the PostScript text, and their delivery to the host.
#pragma once

#include "module/instance/proc_block.hpp"
#include "module/scan/plain_lines.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>

namespace epsxmp::scan {

// The lines the scan recognises; each must be a line's whole text, byte for byte.
inline constexpr std::string_view kEndOfDocument{"%%EOF"};
// The packet id is the one the XMP standard fixes for packet wrappers; EF BB BF is the UTF-8 BOM.
inline constexpr std::string_view kBeginApostrophes{
    "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>"};
inline constexpr std::string_view kBeginQuotes{
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"};
inline constexpr std::string_view kEndApostrophes{"<?xpacket end='w'?>"};
inline constexpr std::string_view kEndQuotes{"<?xpacket end=\"w\"?>"};

static_assert(kBeginApostrophes.size() == 53 && kBeginQuotes.size() == 53 && kEndApostrophes.size() == 19 &&
              kEndQuotes.size() == 19);
// The plain-line pass takes a line for ordinary text by its first two bytes (plain_lines.hpp).
static_assert(std::ranges::all_of(std::array{kEndOfDocument, kBeginApostrophes, kBeginQuotes, kEndApostrophes,
                                             kEndQuotes},
                                  [](std::string_view marker) {
                                    return MayBeMarker(static_cast<std::uint8_t>(marker[0])) &&
                                           MayBeMarkerSecond(static_cast<std::uint8_t>(marker[1]));
                                  }));

// Reads pb.state.reader line by line from where it stands (the start of the PostScript text)
// and delivers every packet as soon as its end line has been read. Ends at a "%%EOF" line, after
// the line that reaches the end of the PostScript section (binary header only) or after the line
// during which the input ended. Returns 0.
std::int32_t ScanPackets(ProcBlock& pb) noexcept;

// Hands the host the packet start .. end-1 of the source: in range mode as a byte range
// (routines 96, 147, 148, 123), in property mode as a sub-stream for XMPSPutDocPropsImp between
// routines 49 and 50, closed again before returning. Range mode wins; with neither mode, nothing.
void DeliverPacket(ProcBlock& pb, std::uint32_t start, std::uint32_t end) noexcept;

}  // namespace epsxmp::scan
