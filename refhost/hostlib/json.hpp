// JSON text for the --json records (records.hpp).
//
// Strings are written from raw bytes. Valid UTF-8 passes through, with the escapes JSON
// requires (quote, backslash, control characters). A byte that is not part of a valid UTF-8
// sequence is written as the lone surrogate \udcXX, XX its value: the convention of Python's
// "surrogateescape", so the output is always valid JSON and the exact bytes come back with
// s.encode("utf-8", "surrogateescape").
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace epsxmp::refhost {

// Escapes bytes fed in any number of pieces; a UTF-8 sequence may be split between pieces.
class JsonStringWriter {
 public:
  explicit JsonStringWriter(std::string& out) : out_(out) {}
  void Feed(std::span<const std::uint8_t> bytes);
  // Escapes a sequence left incomplete by the last piece, byte by byte.
  void Finish();

 private:
  // Length of the valid UTF-8 sequence at bytes, 0 when it is invalid, -1 when the bytes end
  // before it could be told.
  static int SequenceLength(std::span<const std::uint8_t> bytes);
  void EscapeByte(std::uint8_t byte);
  void Consume(std::span<const std::uint8_t> bytes, bool final);

  std::string& out_;
  std::uint8_t pending_[4] = {};
  std::size_t pendingBytes_ = 0;
};

// Appends "text" with quotes.
void AppendJsonString(std::string& out, std::string_view text);

}  // namespace epsxmp::refhost
