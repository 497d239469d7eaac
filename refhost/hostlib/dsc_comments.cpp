#include "dsc_comments.hpp"

#include <epsxmp/epsxmp.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <string_view>

namespace epsxmp::refhost {

namespace {

constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && IsBlank(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

// The lines of a buffer, without their line ends (CR, LF or CR LF). When the buffer stops short
// of the section's end, a last line without a line end may go on past it and is not given.
class Lines {
 public:
  Lines(std::string_view bytes, bool reachesEnd) : bytes_(bytes), reachesEnd_(reachesEnd) {}

  // The next line, or nothing at the end.
  std::optional<std::string_view> Next() {
    if (at_ >= bytes_.size()) {
      return std::nullopt;
    }
    const std::size_t end = bytes_.find_first_of("\r\n", at_);
    if (end == std::string_view::npos) {
      if (!reachesEnd_) {
        return std::nullopt;
      }
      const std::string_view line = bytes_.substr(at_);
      at_ = bytes_.size();
      return line;
    }
    const std::string_view line = bytes_.substr(at_, end - at_);
    at_ = end + 1;
    if (bytes_[end] == '\r' && at_ < bytes_.size() && bytes_[at_] == '\n') {
      ++at_;
    }
    return line;
  }

  // Moves past the first line end: for a buffer that starts inside a line.
  void SkipPartLine() {
    const std::size_t end = bytes_.find_first_of("\r\n");
    at_ = end == std::string_view::npos ? bytes_.size() : end + 1;
    if (end != std::string_view::npos && bytes_[end] == '\r' && at_ < bytes_.size() && bytes_[at_] == '\n') {
      ++at_;
    }
  }

 private:
  std::string_view bytes_;
  bool reachesEnd_;
  std::size_t at_ = 0;
};

// "%%Key:" of a wanted key: the key's index in kDscKeys and the text after the colon.
std::optional<std::pair<std::size_t, std::string_view>> WantedComment(std::string_view line) {
  if (!line.starts_with("%%")) {
    return std::nullopt;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view key = line.substr(2, colon - 2);
  const auto* found = std::find(kDscKeys.begin(), kDscKeys.end(), key);
  if (found == kDscKeys.end()) {
    return std::nullopt;
  }
  return std::pair{static_cast<std::size_t>(found - kDscKeys.begin()), line.substr(colon + 1)};
}

// What a line too long to read would have been: the warning that names it, if it matters.
std::string LongLineKey(std::string_view line, bool continues) {
  if (continues && line.starts_with("%%+")) {
    return "a %%+ continuation";
  }
  // The key sits at the line's start, well inside the cap.
  const auto wanted = WantedComment(line.substr(0, std::min<std::size_t>(line.size(), 64)));
  return wanted ? "a %%" + std::string(kDscKeys[wanted->first]) : std::string{};
}

// Comments under way: one slot per key, and the one that a %%+ line would continue.
struct Collected {
  std::array<std::optional<std::string>, kDscKeys.size()> values;
  std::array<std::size_t, kDscKeys.size()> order{};  // header position of each key found
  std::size_t found = 0;
  std::size_t continued = kNone;
};

void Continue(Collected& collected, std::string_view line) {
  const std::string_view text = Trimmed(line.substr(3));
  if (!text.empty()) {
    std::string& value = *collected.values[collected.continued];
    if (!value.empty()) {
      value += ' ';
    }
    value += text;
  }
}

void WarnLong(std::vector<std::string>& warnings, std::string_view what, std::string_view where) {
  warnings.push_back(std::string(where) + ": " + std::string(what) + " line of more than " +
                     std::to_string(kDscLineBytes) + " bytes, not read");
}

// Reads the header's comments, the first of each key counting.
void ReadHeader(Lines lines, Collected& collected, std::vector<std::string>& warnings) {
  while (const std::optional<std::string_view> next = lines.Next()) {
    const std::string_view line = *next;
    // A header line is "%" and a printable character that is not a space.
    const auto second = line.size() < 2 ? std::uint8_t{0} : static_cast<std::uint8_t>(line[1]);
    if (line.empty() || line[0] != '%' || second <= ' ' || second > '~') {
      return;
    }
    if (line.size() > kDscLineBytes) {
      const std::string what = LongLineKey(line, collected.continued != kNone);
      if (!what.empty()) {
        WarnLong(warnings, what, "DSC header");
      }
      collected.continued = kNone;
      continue;
    }
    if (line.starts_with("%%EndComments") || line.starts_with("%%Begin")) {
      return;
    }
    if (line.starts_with("%%+")) {
      if (collected.continued != kNone) {
        Continue(collected, line);
      }
      continue;
    }
    collected.continued = kNone;
    const auto wanted = WantedComment(line);
    if (wanted && !collected.values[wanted->first]) {
      collected.values[wanted->first] = std::string(Trimmed(wanted->second));
      collected.order[wanted->first] = collected.found++;
      collected.continued = wanted->first;
    }
  }
}

// Fills the deferred comments from the trailer in tail, the last of each key counting.
void ReadTrailer(std::string_view tail, bool startsInLine, const std::array<bool, kDscKeys.size()>& deferred,
                 Collected& collected, std::vector<std::string>& warnings) {
  Lines lines(tail, true);
  if (startsInLine) {
    lines.SkipPartLine();
  }
  // The trailer begins after the last %%Trailer line.
  Lines trailer = lines;
  bool found = false;
  for (Lines scan = lines; const std::optional<std::string_view> line = scan.Next();) {
    if (Trimmed(*line) == "%%Trailer") {
      trailer = scan;
      found = true;
    }
  }
  if (!found) {
    return;
  }
  collected.continued = kNone;
  while (const std::optional<std::string_view> next = trailer.Next()) {
    const std::string_view line = *next;
    if (line.starts_with("%%EOF")) {
      return;
    }
    if (line.size() > kDscLineBytes) {
      const std::string what = LongLineKey(line, collected.continued != kNone);
      if (!what.empty()) {
        WarnLong(warnings, what, "DSC trailer");
      }
      collected.continued = kNone;
      continue;
    }
    if (line.starts_with("%%+")) {
      if (collected.continued != kNone) {
        Continue(collected, line);
      }
      continue;
    }
    collected.continued = kNone;
    const auto wanted = WantedComment(line);
    if (wanted && deferred[wanted->first]) {
      collected.values[wanted->first] = std::string(Trimmed(wanted->second));
      collected.continued = wanted->first;
    }
  }
}

// One read of up to bytes at offset into a buffer; empty on a read error.
std::optional<std::string> ReadBlock(const DscReadAt& read, std::uint64_t offset, std::size_t bytes) {
  std::string block(bytes, '\0');
  const std::optional<std::size_t> got =
      read(offset, std::span(reinterpret_cast<std::uint8_t*>(block.data()), block.size()));
  if (!got) {
    return std::nullopt;
  }
  block.resize(std::min(*got, bytes));
  return block;
}

}  // namespace

DscComments ReadDscComments(const DscReadAt& read, std::uint64_t offset, std::uint64_t length) {
  DscComments result;
  if (length == 0) {
    return result;
  }
  const auto headBytes = static_cast<std::size_t>(std::min<std::uint64_t>(length, kDscHeadBytes));
  const std::optional<std::string> head = ReadBlock(read, offset, headBytes);
  if (!head) {
    result.error = "read error in the PostScript section's head";
    return result;
  }
  // A short read ends the section there.
  const bool headIsSection = head->size() < headBytes || headBytes == length;
  Collected collected;
  ReadHeader(Lines(*head, headIsSection), collected, result.warnings);

  std::array<bool, kDscKeys.size()> deferred{};
  bool anyDeferred = false;
  for (std::size_t k = 0; k < kDscKeys.size(); ++k) {
    if (collected.values[k] == "(atend)") {
      deferred[k] = true;
      anyDeferred = true;  // left out unless the trailer gives it
    }
  }
  if (anyDeferred) {
    if (headIsSection) {
      ReadTrailer(*head, false, deferred, collected, result.warnings);
    } else {
      // One byte before the tail tells whether the tail starts a line.
      const std::uint64_t tailBytes = std::min<std::uint64_t>(length, std::uint64_t{kDscTailBytes} + 1);
      const std::optional<std::string> tail =
          ReadBlock(read, offset + length - tailBytes, static_cast<std::size_t>(tailBytes));
      if (!tail) {
        result.error = "read error in the PostScript section's tail";
        result.warnings.clear();
        return result;
      }
      ReadTrailer(*tail, tailBytes < length, deferred, collected, result.warnings);
    }
  }

  std::vector<std::pair<std::size_t, std::size_t>> byPlace;  // header position, key
  for (std::size_t k = 0; k < kDscKeys.size(); ++k) {
    if (collected.values[k] && *collected.values[k] != "(atend)") {
      byPlace.emplace_back(collected.order[k], k);
    }
  }
  std::sort(byPlace.begin(), byPlace.end());
  for (const auto& [place, k] : byPlace) {
    result.comments.push_back(DscComment{std::string(kDscKeys[k]), std::move(*collected.values[k])});
  }
  return result;
}

DscComments ReadDscComments(FileSource& source, const FileType& type) {
  DscComments result;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  if (type.typeId == EPSXMP_TYPE_EPS_TIFF) {
    offset = type.psOffset;
    const std::optional<std::uint64_t> size = source.SizeUpTo(std::uint64_t{type.psOffset} + type.psLength);
    if (!size) {
      result.error = source.failure();
      return result;
    }
    length = *size > offset ? *size - offset : 0;
  } else if (type.typeId == EPSXMP_TYPE_EPS) {
    const std::optional<std::uint64_t> size = source.SizeUpTo(std::numeric_limits<std::uint64_t>::max());
    if (!size) {
      result.error = source.failure();
      return result;
    }
    length = *size;
  } else {
    result.error = "not an EPS file";
    return result;
  }
  result = ReadDscComments(
      [&source](std::uint64_t at, std::span<std::uint8_t> out) { return source.ReadAt(at, out); }, offset,
      length);
  if (!result.error.empty() && source.failed()) {
    result.error = source.failure();
  }
  return result;
}

}  // namespace epsxmp::refhost
