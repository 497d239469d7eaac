// The name display: a file name as headers, messages and the progress line show it, and the
// cuts of shown text to a width. Input: a byte of columns, then fields: the name, a message,
// the name of an extracted file, a property value for the header's headline.
#include "text_checks.hpp"

#include "refhost/cli/packet_view.hpp"
#include "refhost/cli/progress_line.hpp"
#include "refhost/cli/property_listing.hpp"
#include "refhost/cli/shown_text.hpp"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using epsxmp::fuzz::CheckShown;
using epsxmp::fuzz::CutPlaces;
using epsxmp::fuzz::Require;
using epsxmp::fuzz::Unescape;
namespace cli = epsxmp::cli;

bool IsCutPlace(std::string_view shown, std::size_t at) {
  const std::vector<std::size_t> places = CutPlaces(shown);
  return std::binary_search(places.begin(), places.end(), at);
}

// A name's shown form holds nothing that steers a terminal and reads back as the name.
void CheckShownName(std::string_view name) {
  const std::string shown = cli::ShownText(name);
  CheckShown(shown, /*lineFeeds=*/false, /*tabs=*/false, "ShownText");
  // The backslashes of a name pass as they are, so a name may spell an escape itself: then
  // it reads as what it spells, as the escaped form of that does.
  Require(Unescape(shown, false) == Unescape(name, false), "the shown name reads back as another", name);
  if (name.find('\\') == std::string_view::npos) {
    Require(Unescape(shown, false) == name, "the shown name does not read back as the name", name);
  }
  Require(cli::ShownText(shown) == shown, "escaping shown text again changed it", shown);
  Require(cli::ShownName(name) == (name.empty() ? std::string("''") : shown), "ShownName", name);
}

void CheckMessages(std::string_view name, std::string_view text) {
  for (const std::string& line : {cli::MessageLine(text), cli::FileMessageLine(name, text)}) {
    CheckShown(line, /*lineFeeds=*/true, /*tabs=*/false, "message");
    Require(line.starts_with("epsxmp: ") && line.ends_with('\n'), "a message is not one line", line);
    Require(std::count(line.begin(), line.end(), '\n') == 1, "a message forges a line", line);
  }
}

// The cuts: within the width, at a place between escapes and characters, and the head as
// long as the width allows.
void CheckCuts(std::string_view shown, std::size_t columns) {
  const std::string_view head = cli::ShownHead(shown, columns);
  Require(shown.starts_with(head), "the head is not the start of the text", shown);
  Require(cli::ShownColumns(head) <= columns, "the head is wider than asked", shown);
  Require(IsCutPlace(shown, head.size()), "the head's cut splits an escape or a character", shown);
  if (head.size() < shown.size()) {
    const std::vector<std::size_t> places = CutPlaces(shown);
    const auto next = std::upper_bound(places.begin(), places.end(), head.size());
    Require(cli::ShownColumns(shown.substr(0, *next)) > columns, "the head stops short of the width", shown);
  }
  const std::string_view tail = cli::ShownTail(shown, columns);
  Require(shown.ends_with(tail), "the tail is not the end of the text", shown);
  Require(cli::ShownColumns(tail) <= columns, "the tail is wider than asked", shown);
  Require(IsCutPlace(shown, shown.size() - tail.size()), "the tail's cut splits an escape or a character",
          shown);
  CheckShown(head, false, false, "ShownHead");
  CheckShown(tail, false, false, "ShownTail");
}

void CheckHeader(std::string_view name, std::string_view extracted, std::string_view value,
                 std::uint8_t flags) {
  const std::string digest(64, 'a');
  cli::PacketHeader header;
  header.file = name;
  header.index = flags;
  header.offset = std::uint64_t{flags} * 977;
  header.length = std::uint64_t{flags} * 13;
  header.sha256 = digest;
  if ((flags & 1) != 0) {
    header.extractedTo = std::string(extracted);
  }
  header.extractFailed = (flags & 2) != 0;
  header.beginLine = (flags & 4) == 0;
  if ((flags & 8) != 0) {
    const std::string path(value.substr(0, value.size() / 2));
    const std::string text(value.substr(value.size() / 2));
    const ThistleProperty leaf{"http://purl.org/dc/elements/1.1/", path.c_str(), text.c_str()};
    header.headline = cli::HeadlineProperty(std::span(&leaf, 1));
  }
  const std::string line = cli::PacketHeaderLine(header);
  CheckShown(line, /*lineFeeds=*/true, /*tabs=*/false, "PacketHeaderLine");
  Require(line.ends_with('\n') && std::count(line.begin(), line.end(), '\n') == 1,
          "a packet header is not one line", line);
  Require(line.starts_with(cli::ShownName(name) + ": packet "), "the header does not start with the name",
          line);
}

void CheckProgress(std::string_view name, std::size_t columns, std::uint8_t flags) {
  cli::ProgressFigures figures;
  figures.bytesTotal = std::uint64_t{flags} << (flags & 0x1F);
  figures.bytesDone = figures.bytesTotal / 3;
  figures.filesTotal = flags % 7;
  figures.filesDone = flags % 3;
  figures.seconds = (flags & 0x40) != 0 ? 1.5 : 0;
  figures.currentFile = name;
  const std::string line = cli::ProgressLine(figures, columns);
  CheckShown(line, /*lineFeeds=*/false, /*tabs=*/false, "ProgressLine");
  const std::size_t room = std::max<std::size_t>(columns, 2) - 1;
  Require(cli::ShownColumns(line) <= room, "the progress line is wider than the terminal less one column",
          line);
  // The name, when any of it is shown, is an end of its shown form cut between whole pieces.
  const std::string shown = cli::ShownName(name);
  const std::size_t figuresEnd = line.find(" of " + std::to_string(figures.filesTotal) + ": ");
  if (!name.empty() && figuresEnd != std::string::npos) {
    const std::string_view part =
        std::string_view(line).substr(figuresEnd + 4 + std::to_string(figures.filesTotal).size() + 2);
    // The name whole or cut at its end (the figures left no room), or "..." and an end of it.
    // A name may start with "..." itself: either reading will do.
    const bool head = std::string_view(shown).starts_with(part) && IsCutPlace(shown, part.size());
    const std::string_view after = part.starts_with("...") ? part.substr(3) : std::string_view();
    const bool tail = part.starts_with("...") && std::string_view(shown).ends_with(after) &&
                      IsCutPlace(shown, shown.size() - after.size());
    Require(head || tail, "the progress line cut the name inside a piece, or shows another name", line);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  epsxmp::fuzz::FieldReader input(data, size);
  const std::size_t columns = input.Byte();
  const std::uint8_t flags = input.Byte();
  const std::vector<std::string_view> fields = input.Fields();
  const auto field = [&](std::size_t k) { return k < fields.size() ? fields[k] : std::string_view(); };
  const std::string_view name = field(0);
  CheckShownName(name);
  CheckShownName(input.Rest());
  CheckMessages(name, field(1));
  CheckCuts(cli::ShownName(name), columns);
  CheckCuts(cli::ShownText(input.Rest()), columns);
  CheckHeader(name, field(2), field(3), flags);
  CheckProgress(name, columns, flags);
  return 0;
}
