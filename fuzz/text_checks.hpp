// Checks that the targets of the command's parts apply to every input, written apart from the
// code they check: a strict UTF-8 decoder, the rules for text shown to a person, a decoder of
// the escapes that text uses, and the reading of a fuzz input as fields. A breach aborts with
// its description and the text that broke the rule.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace epsxmp::fuzz {

[[noreturn]] inline void Breach(const char* rule, std::string_view text) {
  std::fprintf(stderr, "breach: %s\n  in (%zu bytes): \"", rule, text.size());
  for (const char c : text.substr(0, 400)) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && byte != '\\' && byte != '"') {
      std::fputc(byte, stderr);
    } else {
      std::fprintf(stderr, "\\x%02x", byte);
    }
  }
  std::fprintf(stderr, "\"\n");
  std::abort();
}

inline void Require(bool holds, const char* rule, std::string_view text) {
  if (!holds) {
    Breach(rule, text);
  }
}

// The well-formed UTF-8 character at text[at] (RFC 3629: no overlong form, no surrogate, nothing
// past U+10FFFF): its length, or 0 when the bytes there are none.
inline std::size_t Utf8At(std::string_view text, std::size_t at, char32_t* codePoint) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[at + k]); };
  const std::uint8_t lead = byte(0);
  std::size_t length = 0;
  char32_t c = 0;
  char32_t least = 0;
  if (lead < 0x80) {
    *codePoint = lead;
    return 1;
  }
  if (lead >= 0xC0 && lead < 0xE0) {
    length = 2, c = lead & 0x1Fu, least = 0x80;
  } else if (lead >= 0xE0 && lead < 0xF0) {
    length = 3, c = lead & 0x0Fu, least = 0x800;
  } else if (lead >= 0xF0 && lead < 0xF8) {
    length = 4, c = lead & 0x07u, least = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - at < length) {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) {
      return 0;
    }
    c = (c << 6) | (byte(k) & 0x3Fu);
  }
  if (c < least || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    return 0;
  }
  *codePoint = c;
  return length;
}

inline void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// What a terminal may be given: well-formed UTF-8 throughout (so no raw 0x80-0x9F, no stray byte
// that a terminal would take as a C1 control), no C0 control but line feed (lineFeeds) and tab
// (tabs), no DEL, no C1 control U+0080-U+009F, and so no escape sequence (ESC, CSI, OSC, DCS
// all start with one of those).
inline void CheckShown(std::string_view shown, bool lineFeeds, bool tabs, const char* where) {
  for (std::size_t at = 0; at < shown.size();) {
    char32_t c = 0;
    const std::size_t length = Utf8At(shown, at, &c);
    if (length == 0) {
      Breach("shown text is not well-formed UTF-8", shown);
    }
    if (c < 0x20 && !(c == '\n' && lineFeeds) && !(c == '\t' && tabs)) {
      std::fprintf(stderr, "%s: C0 control 0x%02x at byte %zu\n", where, static_cast<unsigned>(c), at);
      Breach("shown text holds a C0 control", shown);
    }
    if (c == 0x7F) {
      Breach("shown text holds DEL", shown);
    }
    if (c >= 0x80 && c <= 0x9F) {
      Breach("shown text holds a C1 control", shown);
    }
    at += length;
  }
}

inline int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  return -1;
}

inline bool HexDigits(std::string_view text, std::size_t at, std::size_t count, unsigned* value) {
  if (text.size() - at < count) {
    return false;
  }
  unsigned v = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const int digit = HexValue(text[at + k]);
    if (digit < 0) {
      return false;
    }
    v = v * 16 + static_cast<unsigned>(digit);
  }
  *value = v;
  return true;
}

// The length of the escape at text[at] (\xNN, \uNNNN, \t, \n, \r, and with quoting also \\ and
// \"), 0 when none starts there; *bytes gets what it stands for.
inline std::size_t EscapeAt(std::string_view text, std::size_t at, bool quoting, std::string* bytes) {
  if (text[at] != '\\' || at + 1 >= text.size()) {
    return 0;
  }
  const char kind = text[at + 1];
  unsigned value = 0;
  switch (kind) {
    case 't':
      *bytes = "\t";
      return 2;
    case 'n':
      *bytes = "\n";
      return 2;
    case 'r':
      *bytes = "\r";
      return 2;
    case 'x':
      if (!HexDigits(text, at + 2, 2, &value)) {
        return 0;
      }
      *bytes = std::string(1, static_cast<char>(value));
      return 4;
    case 'u':
      if (!HexDigits(text, at + 2, 4, &value)) {
        return 0;
      }
      bytes->clear();
      AppendUtf8(*bytes, value);
      return 6;
    case '\\':
    case '"':
      if (!quoting) {
        return 0;
      }
      *bytes = std::string(1, kind);
      return 2;
    default:
      return 0;
  }
}

// Reads shown text back, left to right: every escape becomes what it stands for, everything
// else stands for itself. quoting: the text escapes backslashes and quotes too (a quoted value),
// and then a backslash that starts no escape is a breach.
inline std::string Unescape(std::string_view text, bool quoting) {
  std::string bytes;
  std::string stands;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = EscapeAt(text, at, quoting, &stands);
    if (length != 0) {
      bytes += stands;
      at += length;
    } else {
      if (quoting && text[at] == '\\') {
        Breach("a backslash of quoted text starts no escape", text);
      }
      bytes += text[at++];
    }
  }
  return bytes;
}

// Where shown text may be cut: between escapes (as a person reads them: \xNN, \uNNNN, \t, \n,
// \r) and whole characters, read left to right. One entry per place, 0 and the size included.
inline std::vector<std::size_t> CutPlaces(std::string_view shown) {
  std::vector<std::size_t> places{0};
  std::string stands;
  for (std::size_t at = 0; at < shown.size();) {
    std::size_t length = EscapeAt(shown, at, /*quoting=*/false, &stands);
    if (length == 0) {
      char32_t c = 0;
      length = Utf8At(shown, at, &c);
      if (length == 0) {
        length = 1;
      }
    }
    at += length;
    places.push_back(at);
  }
  return places;
}

// A fuzz input read as fields: a few leading bytes for choices, then fields apart by kSeparator.
inline constexpr std::string_view kSeparator = "\xfe\xfe";

class FieldReader {
 public:
  FieldReader(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}
  // The next leading byte, 0 when the input has run out.
  std::uint8_t Byte() {
    if (rest_.empty()) {
      return 0;
    }
    const auto byte = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return byte;
  }
  [[nodiscard]] std::string_view Rest() const { return rest_; }
  [[nodiscard]] std::vector<std::string_view> Fields() const {
    std::vector<std::string_view> fields;
    std::string_view rest = rest_;
    for (;;) {
      const std::size_t end = rest.find(kSeparator);
      fields.push_back(rest.substr(0, end));
      if (end == std::string_view::npos) {
        return fields;
      }
      rest.remove_prefix(end + kSeparator.size());
    }
  }

 private:
  std::string_view rest_;
};

// Piece sizes for feeding text in parts, from a choice byte: 1..n bytes, repeating.
inline std::vector<std::size_t> PieceSizes(std::uint8_t choice, std::size_t total) {
  std::vector<std::size_t> sizes;
  const std::size_t step = (choice & 0x0F) + 1;
  const bool growing = (choice & 0x10) != 0;
  std::size_t size = step;
  for (std::size_t done = 0; done < total;) {
    const std::size_t piece = std::min(size, total - done);
    sizes.push_back(piece);
    done += piece;
    size = growing ? size * 2 + 1 : size;
  }
  return sizes;
}

}  // namespace epsxmp::fuzz
