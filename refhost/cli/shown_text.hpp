// Text that a person reads on a terminal: file names, messages, packet text. Whatever bytes a
// file controls, what reaches the terminal is printable UTF-8, so that nothing in it can retitle,
// recolour or clear the terminal, and no line break in a name can forge a line of the output.
//
// - C0 controls and DEL show as \xNN (tab, line feed and carriage return as \t, \n and \r);
// - C1 controls (U+0080-U+009F), which an 8-bit terminal obeys as it obeys ESC sequences, show
//   as \uNNNN;
// - every byte that is not part of valid UTF-8 (raw 0x80-0x9F among them; overlong forms,
//   surrogates and values past U+10FFFF) shows as \xNN;
// - everything else, backslashes too (on Windows they separate a path's names), passes.
// Shown text passes through unchanged: escaping twice is escaping once.
//
// What goes to a program (-l, -L, -0, --raw, --json) is never passed through here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace epsxmp::cli {

// Shows text as it comes, a byte at a time (a character may be split across pieces).
class ShownTextWriter {
 public:
  // keepTab: tabs pass (the packet text is laid out with them); else they show as \t.
  explicit ShownTextWriter(bool keepTab = false) : keepTab_(keepTab) {}
  void Put(std::uint8_t byte, std::string& out);
  // Ends the text: a character left incomplete shows as its bytes.
  void Finish(std::string& out);

 private:
  void ShowHeld(std::string& out);

  bool keepTab_;
  std::uint8_t held_[4] = {};  // the bytes of the character under way
  std::size_t heldBytes_ = 0;
  std::size_t neededBytes_ = 0;
  char32_t codePoint_ = 0;
  std::uint8_t low_ = 0x80;  // the range of the next continuation byte
  std::uint8_t high_ = 0xBF;
};

// The text as shown, tabs included.
std::string ShownText(std::string_view text);

// A file name as shown in headers, messages and the progress line: the escaped name, or '' for
// the empty name (which names no file).
std::string ShownName(std::string_view name);

// The command's messages on standard error, escaped whole (a reason may hold a name too):
// "epsxmp: TEXT\n" and "epsxmp: NAME: TEXT\n".
std::string MessageLine(std::string_view text);
std::string FileMessageLine(std::string_view name, std::string_view text);

// Columns that shown text takes on a terminal: two for a wide character (CJK, most emoji), none
// for a combining mark or a zero-width character, one for everything else.
std::size_t ShownColumns(std::string_view shown);

// The start of shown text in at most columns, and its end in at most columns: cut between
// characters and never inside an escape such as \x1b.
std::string_view ShownHead(std::string_view shown, std::size_t columns);
std::string_view ShownTail(std::string_view shown, std::size_t columns);

}  // namespace epsxmp::cli
