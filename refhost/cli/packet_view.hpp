// The packet view of the default text mode: a header line per packet and the packet's text
// for reading on a terminal.
#pragma once

#include "shown_text.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace epsxmp::cli {

// Hex digits of the digest the header shows.
inline constexpr std::size_t kDigestPrefix = 12;

struct PacketHeader {
  std::string_view file;
  std::uint32_t index = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::string_view sha256;                 // hex
  std::optional<std::string> headline;     // the title or first property, as the listing shows it
  std::optional<std::string> extractedTo;  // the file the packet was written to
  bool extractFailed = false;              // it was to be written to one and could not be
  bool beginLine = true;                   // false: an end line came first, the range starts at 0
  std::string_view kind{};                 // of the file: "EPS" or "DOS EPS"
};

// "FILE: packet N: offset O, length L, sha256 PREFIX, KIND[, extracted to X | , not extracted][,
// HEADLINE]\n", with the file's name and the extracted file's name shown escaped (shown_text.hpp).
std::string PacketHeaderLine(const PacketHeader& header);

// Writes a packet's text as lines fed in pieces: every line end (LF, CR LF, or CR alone) becomes
// LF; the rest is shown as shown_text.hpp shows text, tabs kept (control characters as \xNN, C1
// controls as \uNNNN, bytes that are not UTF-8 as \xNN), so the text cannot steer a terminal; the
// padding (the lines of blanks before the last line, the end wrapper) is left out.
// Memory stays small: up to kHeldPadding bytes of blank lines are held back while it is not yet
// known whether more text follows them (beyond that they are written), and of a line with text
// no more than kEndLineBytes while it may still be the last one.
class PacketTextWriter {
 public:
  static constexpr std::size_t kHeldPadding = std::size_t{1} << 20;
  static constexpr std::size_t kEndLineBytes = 4096;

  explicit PacketTextWriter(std::function<void(std::string_view)> write) : write_(std::move(write)) {}
  void Feed(std::span<const std::uint8_t> bytes);
  // Writes the last line and its line end.
  void Finish();

 private:
  void EndLine();
  void Release();  // writes the blank lines held back and the text of the current line
  // Shows a byte of text; a character cut short by a line end or a blank shows as its bytes.
  void Emit(std::uint8_t byte, std::string& to) { shown_.Put(byte, to); }
  void EndCharacter() { shown_.Finish(lineReleased_ ? out_ : line_); }

  std::function<void(std::string_view)> write_;
  ShownTextWriter shown_{/*keepTab=*/true};
  std::string out_;     // written at the end of each Feed
  std::string blanks_;  // complete blank lines held back, each with its LF
  std::string line_;    // the current line while it is held back
  bool lineHasText_ = false;
  bool lineReleased_ = false;  // the current line is written as it comes
  bool afterCr_ = false;
};

// The whole text of a packet as PacketTextWriter writes it.
std::string PacketText(std::span<const std::uint8_t> packet);

}  // namespace epsxmp::cli
