/*
 * Turns raw bytes into the inside of a JSON string, in pieces of any size. Feed completes a
 * sequence held in pending_ and passes the rest to Consume, which copies, escapes or holds back an
 * unfinished tail. Finish has to follow the last Feed, or a held tail is missing from the output.
 * The writer adds no quotes; AppendJsonString shows the whole order of calls.
 */
#include "json.hpp"

#include <cstdio>
#include <cstring>

namespace epsxmp::refhost {

// Needs at least one byte. E2 82 AC gives 3, E2 82 gives -1 and E2 41 gives 0.
int JsonStringWriter::SequenceLength(std::span<const std::uint8_t> bytes) {
  const std::uint8_t lead = bytes[0];
  if (lead < 0x80) {
    return 1;
  }
  int length = 0;
  // The range of the second byte.
  std::uint8_t low = 0x80;
  std::uint8_t high = 0xBF;
  // C0 and C1 are left out because they could only start overlong forms of ASCII; they end in the
  // 0 below, as do stray continuation bytes and leads above F4.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) {
      low = 0xA0;  // no overlong forms
    }
    if (lead == 0xED) {
      high = 0x9F;  // no surrogates
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) {
      // F0 80 to F0 8F would be overlong forms of values below U+10000.
      low = 0x90;
    }
    if (lead == 0xF4) {
      high = 0x8F;  // nothing above U+10FFFF
    }
  } else {
    return 0;
  }
  for (int i = 1; i < length; ++i) {
    // Bytes are judged in order, so a bad one is found before the end is noticed: E0 80 is invalid
    // at once, not incomplete.
    if (static_cast<std::size_t>(i) >= bytes.size()) {
      return -1;
    }
    const std::uint8_t next = bytes[i];
    const std::uint8_t min = i == 1 ? low : 0x80;
    const std::uint8_t max = i == 1 ? high : 0xBF;
    if (next < min || next > max) {
      return 0;
    }
  }
  return length;
}

void JsonStringWriter::EscapeByte(std::uint8_t byte) {
  char escape[8];
  std::snprintf(escape, sizeof escape, "\\udc%02x", byte);
  out_ += escape;
}

// final says that no more bytes will come: an incomplete sequence is then escaped instead of held.
void JsonStringWriter::Consume(std::span<const std::uint8_t> bytes, bool final) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    // A run of bytes that stand for themselves (printable ASCII but the quote and the backslash,
    // most of a packet) goes out in one append.
    std::size_t run = at;
    while (run < bytes.size() && bytes[run] >= 0x20 && bytes[run] < 0x80 && bytes[run] != '"' &&
           bytes[run] != '\\') {
      ++run;
    }
    if (run > at) {
      out_.append(reinterpret_cast<const char*>(bytes.data() + at), run - at);
      at = run;
      continue;
    }
    const std::uint8_t byte = bytes[at];
    if (byte < 0x80) {
      switch (byte) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        default:
          if (byte < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", byte);
            out_ += escape;
          } else {
            out_ += static_cast<char>(byte);
          }
      }
      ++at;
      continue;
    }
    const int length = SequenceLength(bytes.subspan(at));
    // At most three bytes are held, as a sequence has no more than four and at least one is
    // absent.
    if (length < 0 && !final) {
      // Wait for the next piece: keep the incomplete sequence.
      pendingBytes_ = bytes.size() - at;
      std::memcpy(pending_, bytes.data() + at, pendingBytes_);
      return;
    }
    if (length <= 0) {
      EscapeByte(byte);
      ++at;
      continue;
    }
    out_.append(reinterpret_cast<const char*>(bytes.data() + at), static_cast<std::size_t>(length));
    at += static_cast<std::size_t>(length);
  }
}

void JsonStringWriter::Feed(std::span<const std::uint8_t> bytes) {
  while (pendingBytes_ > 0 && !bytes.empty()) {
    // Complete the sequence held from the last piece first, one byte at a time.
    std::uint8_t joined[4];
    // With E2 82 held and AC arriving, joined is E2 82 AC and goes out whole. pendingBytes_ is
    // cleared before Consume because Consume may hold bytes again: E2 followed by C3 escapes E2
    // and keeps C3, and the loop goes on with that.
    std::memcpy(joined, pending_, pendingBytes_);
    joined[pendingBytes_] = bytes[0];
    const std::size_t joinedBytes = pendingBytes_ + 1;
    bytes = bytes.subspan(1);
    pendingBytes_ = 0;
    Consume(std::span<const std::uint8_t>(joined, joinedBytes), false);
  }
  Consume(bytes, false);
}

// Consume reads straight from pending_ here, which works because final mode never writes to it.
void JsonStringWriter::Finish() {
  const std::size_t held = pendingBytes_;
  pendingBytes_ = 0;
  Consume(std::span<const std::uint8_t>(pending_, held), true);
}

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  JsonStringWriter writer(out);
  writer.Feed(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  writer.Finish();
  out += '"';
}

}  // namespace epsxmp::refhost
