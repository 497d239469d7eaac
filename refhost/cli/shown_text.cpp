/*
 * Turns arbitrary bytes into printable UTF-8, then measures and cuts the result in terminal
 * columns. ShownTextWriter is a state machine fed one byte at a time: it holds back a multi-byte
 * character until it is complete, then writes it, or writes its bytes as escapes if it breaks off,
 * so Finish must follow the last byte. The one-call functions and the message lines are built on
 * it. The column functions step through the text with PieceAt and expect it to be escaped already.
 */
#include "shown_text.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace epsxmp::cli {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Writes the lowest digits * 4 bits of value, highest digit first: for 0x1b and two digits, shift
// 4 gives 1 and shift 0 gives b. Higher bits are dropped.
void AppendHex(std::string& out, char kind, unsigned value, int digits) {
  out += '\\';
  out += kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kHex[(value >> shift) & 0xF];
  }
}

// Lowercase only, to match what kHex writes: PieceAt does not take \x1B with a capital for an
// escape.
bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Ranges of code points, first and last, in order.
using Ranges = std::pair<char32_t, char32_t>;

// Combining marks and zero-width characters of the common scripts: they take no column of their own.
constexpr std::array<Ranges, 14> kZeroWidth{{{0x0300, 0x036F},
                                             {0x0483, 0x0489},
                                             {0x0591, 0x05BD},
                                             {0x0610, 0x061A},
                                             {0x064B, 0x065F},
                                             {0x1AB0, 0x1AFF},
                                             {0x1DC0, 0x1DFF},
                                             {0x200B, 0x200F},
                                             {0x202A, 0x202E},
                                             {0x2060, 0x2064},
                                             {0x20D0, 0x20FF},
                                             {0xFE00, 0xFE0F},
                                             {0xFE20, 0xFE2F},
                                             {0xFEFF, 0xFEFF}}};

// East Asian wide and full-width characters and the emoji blocks: two columns each.
constexpr std::array<Ranges, 12> kWide{{{0x1100, 0x115F},
                                        {0x2E80, 0x303E},
                                        {0x3041, 0x33FF},
                                        {0x3400, 0x4DBF},
                                        {0x4E00, 0xA4CF},
                                        {0xAC00, 0xD7A3},
                                        {0xF900, 0xFAFF},
                                        {0xFE30, 0xFE4F},
                                        {0xFF00, 0xFF60},
                                        {0xFFE0, 0xFFE6},
                                        {0x1F300, 0x1FAFF},
                                        {0x20000, 0x3FFFD}}};

template <std::size_t N>
bool InRanges(const std::array<Ranges, N>& ranges, char32_t c) {
  return std::any_of(ranges.begin(), ranges.end(),
                     [c](const Ranges& range) { return c >= range.first && c <= range.second; });
}

std::size_t CharacterColumns(char32_t c) {
  if (InRanges(kZeroWidth, c)) {
    return 0;
  }
  return InRanges(kWide, c) ? 2 : 1;
}

// The piece of shown text at shown[at]: an escape, or one character (a stray byte alone).
struct Piece {
  std::size_t bytes;
  std::size_t columns;
};

// Needs at < shown.size(). A piece is at least one byte long, so the loops that step by it come to
// an end.
Piece PieceAt(std::string_view shown, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(shown[at + k]); };
  const std::size_t left = shown.size() - at;
  if (shown[at] == '\\' && left >= 2) {
    // A backslash that the name held itself may make a longer piece of plain characters; that
    // only makes a cut there coarser.
    const char kind = shown[at + 1];
    if (kind == 't' || kind == 'n' || kind == 'r') {
      return {2, 2};
    }
    const std::size_t digits = kind == 'x' ? 2 : kind == 'u' ? 4 : 0;
    if (digits != 0 && left >= 2 + digits &&
        std::all_of(shown.begin() + static_cast<std::ptrdiff_t>(at + 2),
                    shown.begin() + static_cast<std::ptrdiff_t>(at + 2 + digits), IsHexDigit)) {
      return {2 + digits, 2 + digits};
    }
    return {1, 1};
  }
  const std::uint8_t lead = byte(0);
  const std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (length == 1 || length > left) {
    return {1, 1};
  }
  // The mask keeps the lead's payload bits. For E4 B8 AD the length is 3 and c goes 0x4, 0x138,
  // 0x4E2D, which lies in kWide: 3 bytes, 2 columns.
  char32_t c = lead & (0x7F >> length);
  for (std::size_t k = 1; k < length; ++k) {
    // Only the lead is consumed here, so the byte that broke the sequence is judged afresh as the
    // start of the next piece.
    if ((byte(k) & 0xC0) != 0x80) {
      return {1, 1};
    }
    c = (c << 6) | (byte(k) & 0x3F);
  }
  return {length, CharacterColumns(c)};
}

}  // namespace

void ShownTextWriter::ShowHeld(std::string& out) {
  for (std::size_t k = 0; k < heldBytes_; ++k) {
    AppendHex(out, 'x', held_[k], 2);
  }
  heldBytes_ = 0;
}

void ShownTextWriter::Put(std::uint8_t byte, std::string& out) {
  if (heldBytes_ != 0) {
    // held_ cannot overflow: neededBytes_ is at most 4, and the count goes back to 0 on reaching
    // it.
    if (byte >= low_ && byte <= high_) {
      held_[heldBytes_++] = byte;
      codePoint_ = (codePoint_ << 6) | (byte & 0x3F);
      // Only the second byte can have a narrowed range; later ones may be any continuation byte.
      low_ = 0x80;
      high_ = 0xBF;
      if (heldBytes_ == neededBytes_) {
        if (codePoint_ >= 0x80 && codePoint_ <= 0x9F) {
          AppendHex(out, 'u', static_cast<unsigned>(codePoint_), 4);
        } else {
          out.append(reinterpret_cast<const char*>(held_), heldBytes_);
        }
        heldBytes_ = 0;
      }
      return;
    }
    ShowHeld(out);  // not continued: the bytes so far are no character; the byte starts afresh
  }
  // Also reached by a byte that broke off a character: E4 followed by A shows as \xe4A.
  if (byte < 0x80) {
    if (byte == '\t' && !keepTab_) {
      out += "\\t";
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      // A tab gets this far only when keepTab_ is set; the exception lets it through to the plain
      // append.
      out += "\\r";
    } else if ((byte < 0x20 && byte != '\t') || byte == 0x7F) {
      AppendHex(out, 'x', byte, 2);
    } else {
      out += static_cast<char>(byte);
    }
    return;
  }
  // The lead bytes of well-formed UTF-8, with the range their second byte must fall in, which
  // rules out overlong forms, surrogates and values past U+10FFFF.
  low_ = 0x80;
  high_ = 0xBF;
  if (byte >= 0xC2 && byte <= 0xDF) {
    neededBytes_ = 2;
  } else if (byte >= 0xE0 && byte <= 0xEF) {
    neededBytes_ = 3;
    // E0 9F BF would be an overlong U+07FF, and ED A0 80 the surrogate U+D800.
    low_ = byte == 0xE0 ? 0xA0 : 0x80;
    high_ = byte == 0xED ? 0x9F : 0xBF;
  } else if (byte >= 0xF0 && byte <= 0xF4) {
    neededBytes_ = 4;
    // F0 8F BF BF would be an overlong U+FFFF, and F4 90 80 80 would be U+110000.
    low_ = byte == 0xF0 ? 0x90 : 0x80;
    high_ = byte == 0xF4 ? 0x8F : 0xBF;
  } else {
    // Stray continuation bytes, C0, C1 and F5 upwards can start no character, so they are shown at
    // once and nothing is held.
    AppendHex(out, 'x', byte, 2);
    return;
  }
  codePoint_ = byte & (0x7F >> neededBytes_);
  held_[0] = byte;
  heldBytes_ = 1;
}

// Adds nothing when no character is under way. Afterwards the writer can take a new text.
void ShownTextWriter::Finish(std::string& out) {
  ShowHeld(out);
  low_ = 0x80;
  high_ = 0xBF;
}

std::string ShownText(std::string_view text) {
  std::string shown;
  shown.reserve(text.size());
  ShownTextWriter writer;
  for (const char c : text) {
    writer.Put(static_cast<std::uint8_t>(c), shown);
  }
  writer.Finish(shown);
  return shown;
}

std::string ShownName(std::string_view name) { return name.empty() ? "''" : ShownText(name); }

// The closing line feed is added after escaping, so it is the only one in the result.
std::string MessageLine(std::string_view text) { return "epsxmp: " + ShownText(text) + "\n"; }

std::string FileMessageLine(std::string_view name, std::string_view text) {
  return "epsxmp: " + ShownName(name) + ": " + ShownText(text) + "\n";
}

std::size_t ShownColumns(std::string_view shown) {
  std::size_t columns = 0;
  for (std::size_t at = 0; at < shown.size();) {
    const Piece piece = PieceAt(shown, at);
    columns += piece.columns;
    at += piece.bytes;
  }
  return columns;
}

std::string_view ShownHead(std::string_view shown, std::size_t columns) {
  std::size_t at = 0;
  for (std::size_t used = 0; at < shown.size();) {
    const Piece piece = PieceAt(shown, at);
    // A zero-width piece still fits when the columns are used up, so marks stay with the last
    // character kept. A wide character with one column left ends the head, which is then a column
    // short.
    if (used + piece.columns > columns) {
      break;
    }
    used += piece.columns;
    at += piece.bytes;
  }
  return shown.substr(0, at);
}

std::string_view ShownTail(std::string_view shown, std::size_t columns) {
  std::size_t have = ShownColumns(shown);
  std::size_t at = 0;
  // Drops whole pieces from the front, so the tail may be narrower than asked: a wide character
  // followed by ab, cut to 3 columns, leaves ab.
  while (have > columns && at < shown.size()) {
    const Piece piece = PieceAt(shown, at);
    have -= piece.columns;
    at += piece.bytes;
  }
  // A mark that combines with the character cut off goes with it.
  while (at < shown.size() && PieceAt(shown, at).columns == 0) {
    at += PieceAt(shown, at).bytes;
  }
  return shown.substr(at);
}

}  // namespace epsxmp::cli
