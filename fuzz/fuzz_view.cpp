// The packet view and the property listing. Input: a byte that chooses the pieces the packet
// is fed in, a byte of flags, then the packet's bytes; the same bytes split at the field
// separator are the paths and values of the properties listed.
#include "text_checks.hpp"

#include "refhost/cli/packet_view.hpp"
#include "refhost/cli/property_listing.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using epsxmp::fuzz::Breach;
using epsxmp::fuzz::CheckShown;
using epsxmp::fuzz::Require;
using epsxmp::fuzz::Unescape;
namespace cli = epsxmp::cli;

bool HasText(std::string_view line) { return line.find_first_not_of(" \t") != std::string_view::npos; }

// The packet's lines as the view promises them: every line end (LF, CR LF, CR) ends a line; the
// blank lines after the last line with text are padding, and so are those right before a last
// line that the packet ends in (its end wrapper), unless that line is too long to be held back
// (more than PacketTextWriter::kEndLineBytes shown: then they may show).
struct ViewModel {
  std::vector<std::string_view> lines;         // shown when the end line is held back
  std::vector<std::string_view> longEndLines;  // shown when it is not
  bool eitherMay = false;                      // the end line's length leaves both possible
};

ViewModel Model(std::string_view packet) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t at = 0; at < packet.size(); ++at) {
    if (packet[at] == '\r' || packet[at] == '\n') {
      lines.push_back(packet.substr(start, at - start));
      if (packet[at] == '\r' && at + 1 < packet.size() && packet[at + 1] == '\n') {
        ++at;
      }
      start = at + 1;
    }
  }
  const std::string_view unended = packet.substr(start);
  ViewModel model;
  if (HasText(unended)) {
    std::vector<std::string_view> all = lines;
    all.push_back(unended);
    while (!lines.empty() && !HasText(lines.back())) {
      lines.pop_back();
    }
    lines.push_back(unended);
    const std::size_t textBytes = unended.find_last_not_of(" \t") + 1;
    const std::size_t limit = cli::PacketTextWriter::kEndLineBytes;
    if (textBytes > limit) {
      model.lines = all;
    } else {
      model.lines = lines;
      model.longEndLines = all;
      model.eitherMay = textBytes * 4 > limit;  // an escape shows a byte in up to 4
    }
    return model;
  }
  while (!lines.empty() && !HasText(lines.back())) {
    lines.pop_back();
  }
  model.lines = lines;
  return model;
}

bool ShowsLines(std::string_view text, const std::vector<std::string_view>& lines) {
  std::vector<std::string_view> shown;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    shown.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  if (shown.size() != lines.size()) {
    return false;
  }
  for (std::size_t k = 0; k < lines.size(); ++k) {
    // A packet's backslashes pass, so text that spells an escape reads as what it spells.
    if (Unescape(shown[k], false) != Unescape(lines[k], false)) {
      return false;
    }
    if (lines[k].find('\\') == std::string_view::npos && Unescape(shown[k], false) != lines[k]) {
      return false;
    }
  }
  return true;
}

void CheckPacketView(std::string_view packet, std::uint8_t pieces) {
  const std::span bytes(reinterpret_cast<const std::uint8_t*>(packet.data()), packet.size());
  const std::string whole = cli::PacketText(bytes);
  std::string fed;
  cli::PacketTextWriter writer([&](std::string_view piece) { fed.append(piece); });
  std::size_t done = 0;
  for (const std::size_t size : epsxmp::fuzz::PieceSizes(pieces, bytes.size())) {
    writer.Feed(bytes.subspan(done, size));
    done += size;
  }
  writer.Finish();
  Require(fed == whole, "the view of a packet fed in pieces differs from the view of it whole", packet);
  CheckShown(whole, /*lineFeeds=*/true, /*tabs=*/true, "PacketText");
  Require(whole.empty() || whole.ends_with('\n'), "the view's last line has no line end", whole);
  const ViewModel model = Model(packet);
  const bool shows =
      ShowsLines(whole, model.lines) || (model.eitherMay && ShowsLines(whole, model.longEndLines));
  Require(shows, "the view's lines are not the packet's lines less the padding", packet);
}

// Text that the listing may show as it stands: well-formed UTF-8 without controls but tab,
// line breaks.
bool IsText(std::string_view value) {
  for (std::size_t at = 0; at < value.size();) {
    char32_t c = 0;
    const std::size_t length = epsxmp::fuzz::Utf8At(value, at, &c);
    if (length == 0 || (c < 0x20 && c != '\t' && c != '\n' && c != '\r') || (c >= 0x7F && c <= 0x9F)) {
      return false;
    }
    at += length;
  }
  return true;
}

void CheckValue(std::string_view value) {
  const std::string shown = cli::ShowValue(value);
  CheckShown(shown, /*lineFeeds=*/false, /*tabs=*/false, "ShowValue");
  Require(shown.find("\u2028") == std::string::npos && shown.find("\u2029") == std::string::npos,
          "a shown value breaks its line with U+2028 or U+2029", shown);
  if (shown.starts_with("<base64, ") || shown.starts_with("<binary, ")) {
    Require(value.size() >= cli::kLongValueBytes, "a short value is summarised", value);
    Require(shown.starts_with("<base64, ") || !IsText(value), "a text value is summarised as binary", value);
    Require(shown.starts_with("<binary, ") ||
                value.find_first_not_of(
                    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=\r\n") ==
                    std::string_view::npos,
            "a value that is not base64 is summarised as base64", value);
    return;
  }
  Require(shown.size() >= 2 && shown.front() == '"' && shown.back() == '"', "a value is not quoted", shown);
  const std::string_view inner = std::string_view(shown).substr(1, shown.size() - 2);
  std::string stands;
  for (std::size_t at = 0; at < inner.size(); ++at) {
    if (inner[at] == '\\') {
      at += epsxmp::fuzz::EscapeAt(inner, at, /*quoting=*/true, &stands) - 1;
    } else if (inner[at] == '"') {
      Breach("a quoted value holds a quote that ends it", shown);
    }
  }
  Require(Unescape(inner, /*quoting=*/true) == value, "a quoted value does not read back as the value",
          value);
}

void CheckListing(const std::vector<std::string_view>& fields, std::uint8_t flags) {
  // Property paths and values are C strings: they end at a NUL.
  std::vector<std::string> texts;
  texts.reserve(fields.size());
  for (const std::string_view field : fields) {
    texts.emplace_back(field.substr(0, field.find('\0')));
  }
  for (std::size_t k = 0; k < texts.size(); k += 2) {
    if ((flags >> (k / 2 % 8) & 1) != 0 && k + 1 < texts.size()) {
      // A language qualifier for the value before it.
      texts.insert(texts.begin() + static_cast<std::ptrdiff_t>(k + 2), texts[k] + "/?xml:lang");
      texts.insert(texts.begin() + static_cast<std::ptrdiff_t>(k + 3), "x-default");
      k += 2;
    }
  }
  std::vector<ThistleProperty> leaves;
  for (std::size_t k = 0; k + 1 < texts.size(); k += 2) {
    leaves.push_back({"http://ns.example/", texts[k].c_str(), texts[k + 1].c_str()});
  }
  for (const ThistleProperty& leaf : leaves) {
    CheckValue(leaf.value);
  }
  const std::vector<std::string> lines = cli::ListProperties(leaves);
  Require(lines.size() <= leaves.size() && lines.size() * 2 >= leaves.size(), "the listing's line count",
          std::to_string(lines.size()));
  for (const std::string& line : lines) {
    CheckShown(line, /*lineFeeds=*/false, /*tabs=*/false, "ListProperties");
    Require(line.find(" = ") != std::string::npos, "a listing line has no ' = '", line);
  }
  const std::optional<std::string> headline = cli::HeadlineProperty(leaves);
  Require(headline.has_value() == !lines.empty(), "a headline without properties", "");
  if (headline) {
    Require(std::find(lines.begin(), lines.end(), *headline) != lines.end(),
            "the headline is no listing line", *headline);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  epsxmp::fuzz::FieldReader input(data, size);
  const std::uint8_t pieces = input.Byte();
  const std::uint8_t flags = input.Byte();
  CheckPacketView(input.Rest(), pieces);
  CheckValue(input.Rest().substr(0, input.Rest().find('\0')));
  CheckListing(input.Fields(), flags);
  return 0;
}
