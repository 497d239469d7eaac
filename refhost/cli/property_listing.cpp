/*
 * Selects the leaves of a packet, each a path with a value, by glob patterns and turns them into
 * text lines. For a listing, FoldLanguages joins a value with the language qualifier directly
 * behind it, MakeLines builds the lines with ShowValue, and ListProperties returns them all while
 * HeadlineProperty picks one. For a selection, TagSelects tests one pattern and TagFilter::Rank
 * finds the first pattern that fits; Apply and SelectedInOrder sort by that rank. Apply returns
 * plain leaves with each qualifier still behind its value, because the folding looks only at
 * neighbours. TagValues folds and filters on its own and returns raw values, neither quoted nor
 * shortened.
 */
#include "property_listing.hpp"

#include "shown_text.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <utility>

namespace epsxmp::cli {

namespace {

constexpr std::string_view kLangQualifier = "/?xml:lang";

// Matches the whole of text against pattern ("*" any run, "?" any one character), by the usual
// walk that backs up to the last "*" on a mismatch.
bool GlobMatches(std::string_view pattern, std::string_view text) {
  std::size_t p = 0;
  std::size_t t = 0;
  std::size_t starAt = std::string_view::npos;
  std::size_t resumeAt = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      starAt = p++;
      resumeAt = t;
    } else if (starAt != std::string_view::npos) {
      // Only the last "*" is retried, each time taking one more byte of the text. With "a*c" and
      // "abcc", the "*" first takes nothing, then "b", then "bc", and the final "c" matches at the
      // end.
      p = starAt + 1;
      t = ++resumeAt;
    } else {
      return false;
    }
  }
  // The text is used up here, so what is left of the pattern matches only if it is all "*".
  while (p < pattern.size() && pattern[p] == '*') {
    ++p;
  }
  return p == pattern.size();
}

// The code point of the UTF-8 sequence at text[at] and its length; length 0 when the bytes
// there are not valid UTF-8 (overlong forms, surrogates and values past U+10FFFF included).
struct Decoded {
  char32_t codePoint = 0;
  std::size_t length = 0;
};

// The caller must pass at below text.size(), since the lead byte is read unchecked. A continuation
// byte (0x80 to 0xBF) in the lead position fits none of the forms and gives length 0.
Decoded DecodeUtf8(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[at + k]); };
  const std::uint8_t lead = byte(0);
  if (lead < 0x80) {
    return {lead, 1};
  }
  std::size_t length = 0;
  char32_t codePoint = 0;
  // The smallest code point that needs this many bytes; anything lower is an overlong form. The
  // bytes C0 80 decode to 0, which is below 0x80, so they are refused.
  char32_t least = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, codePoint = lead & 0x1F, least = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, codePoint = lead & 0x0F, least = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, codePoint = lead & 0x07, least = 0x10000;
  } else {
    return {};
  }
  // Must come before the loop, which reads the continuation bytes without a bounds check of its
  // own.
  if (at + length > text.size()) {
    return {};
  }
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(k) & 0xC0) != 0x80) {
      return {};
    }
    codePoint = (codePoint << 6) | (byte(k) & 0x3F);
  }
  if (codePoint < least || codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
    return {};
  }
  return {codePoint, length};
}

bool IsBase64Character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// The decoded size of a value that is base64 (line breaks allowed, "=" padding only at its
// end), or nothing.
std::optional<std::size_t> Base64DecodedBytes(std::string_view value) {
  std::size_t characters = 0;
  std::size_t padding = 0;
  for (const char c : value) {
    if (c == '\n' || c == '\r') {
      continue;
    }
    if (c == '=') {
      ++padding;
    } else if (!IsBase64Character(c) || padding != 0) {
      return std::nullopt;
    }
    // Padding counts as a character too, so that the total must be a multiple of four. "QUJD", a
    // line break and "RA==" make 8 characters with 2 of padding: 8 / 4 * 3 - 2 = 4 bytes.
    ++characters;
  }
  if (characters == 0 || characters % 4 != 0 || padding > 2) {
    return std::nullopt;
  }
  return characters / 4 * 3 - padding;
}

// Text is valid UTF-8 without control characters other than tab and line breaks.
bool IsText(std::string_view value) {
  for (std::size_t at = 0; at < value.size();) {
    const Decoded decoded = DecodeUtf8(value, at);
    if (decoded.length == 0) {
      return false;
    }
    const char32_t c = decoded.codePoint;
    if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0x7F || (c >= 0x80 && c < 0xA0)) {
      return false;
    }
    at += decoded.length;
  }
  return true;
}

// Writes exactly the given number of digits, highest first, with leading zeros: 0x1b in 2 digits
// is "1b", in 4 digits "001b". Bits above those digits are dropped.
void AppendHex(std::string& out, const char* prefix, unsigned value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kHex[(value >> shift) & 0xF];
  }
}

// Puts a value in double quotes on a single line. Quotes and backslashes in it are escaped, so a
// literal backslash followed by n stays distinct from a line break.
std::string Quoted(std::string_view value) {
  std::string out = "\"";
  for (std::size_t at = 0; at < value.size();) {
    const Decoded decoded = DecodeUtf8(value, at);
    if (decoded.length == 0) {
      AppendHex(out, "\\x", static_cast<std::uint8_t>(value[at]), 2);
      // Steps over one byte only, so that a valid character right after a broken sequence is still
      // decoded.
      ++at;
      continue;
    }
    const char32_t c = decoded.codePoint;
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          // U+2028 and U+2029 are the Unicode line and paragraph separators; left as they are,
          // they could break the line.
          AppendHex(out, "\\x", static_cast<unsigned>(c), 2);
        } else if ((c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029) {
          AppendHex(out, "\\u", static_cast<unsigned>(c), 4);
        } else {
          out.append(value.substr(at, decoded.length));
        }
    }
    at += decoded.length;
  }
  out += '"';
  return out;
}

// One value of the listing: a leaf with the language its xml:lang qualifier gives.
struct Entry {
  // These are views: the storage behind the leaves must outlive the entries and whatever is built
  // from them.
  std::string_view path;
  std::string_view value;
  std::optional<std::string_view> lang;
};

std::vector<Entry> FoldLanguages(std::span<const ThistleProperty> leaves) {
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    Entry entry{leaves[i].path, leaves[i].value, std::nullopt};
    if (i + 1 < leaves.size()) {
      const std::string_view next = leaves[i + 1].path;
      // With the sizes equal, the two affix tests prove that the next path is exactly this path
      // plus the qualifier, as in "dc:title[1]" and "dc:title[1]/?xml:lang". A language that is
      // not directly behind its value stays an entry of its own.
      if (next.size() == entry.path.size() + kLangQualifier.size() && next.starts_with(entry.path) &&
          next.ends_with(kLangQualifier)) {
        // The increment consumes the qualifier, so it does not become an entry as well.
        entry.lang = leaves[++i].value;
      }
    }
    entries.push_back(entry);
  }
  return entries;
}

// True for "[12]", false for "[]" and for "[1]/a[2]", whose inner part is not all digits. A path
// that goes on below the item is therefore not the item itself.
bool IsItemNumber(std::string_view rest) {
  if (rest.size() < 3 || rest.front() != '[' || rest.back() != ']') {
    return false;
  }
  const std::string_view digits = rest.substr(1, rest.size() - 2);
  return std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; });
}

// The arrays whose every item is a value with a language (alternative texts): those listed
// without item numbers.
std::unordered_map<std::string_view, bool> LanguageArrays(const std::vector<Entry>& entries) {
  std::unordered_map<std::string_view, bool> arrays;
  for (const Entry& entry : entries) {
    // Every "[" closes off a possible array name, so nested arrays are all recorded: "a[1]/b[2]"
    // counts against "a" and, if it has a language, for "a[1]/b".
    for (std::size_t open = entry.path.find('['); open != std::string_view::npos;
         open = entry.path.find('[', open + 1)) {
      const std::string_view base = entry.path.substr(0, open);
      const bool item = entry.lang && IsItemNumber(entry.path.substr(open));
      const auto [it, added] = arrays.emplace(base, item);
      // One item without a language, or with something below it, settles the array as false for
      // good; its lines then keep their numbers, which tell the items apart.
      it->second = it->second && item;
    }
  }
  return arrays;
}

// The entry pointer leads into the vector given to MakeLines, which must stay alive and unchanged
// while the lines are used.
struct Line {
  const Entry* entry;
  std::string text;
};

std::vector<Line> MakeLines(const std::vector<Entry>& entries) {
  const std::unordered_map<std::string_view, bool> languageArrays = LanguageArrays(entries);
  std::vector<Line> lines;
  lines.reserve(entries.size());
  for (const Entry& entry : entries) {
    std::string_view shown = entry.path;
    if (const std::size_t open = shown.rfind('['); open != std::string_view::npos) {
      const auto it = languageArrays.find(shown.substr(0, open));
      if (it != languageArrays.end() && it->second) {
        // Drops the item number, since the language at the end of the line tells the items apart:
        // "dc:title[1]" in English is listed as dc:title = "Report" [en].
        shown = shown.substr(0, open);
      }
    }
    // The parser hands paths and languages on as the packet spells them.
    std::string text = ShownText(shown);
    text += " = ";
    text += ShowValue(entry.value);
    if (entry.lang) {
      text += " [";
      text += ShownText(*entry.lang);
      text += ']';
    }
    lines.push_back({&entry, std::move(text)});
  }
  return lines;
}

}  // namespace

// A pattern selects a path when it matches all of it or a leading part that ends before a "[" or
// "/". So "dc:title" selects "dc:title[1]" and "dc:title[1]/?xml:lang" but not "dc:titles".
bool TagSelects(std::string_view pattern, std::string_view path) {
  if (GlobMatches(pattern, path)) {
    return true;
  }
  for (std::size_t at = 0; at < path.size(); ++at) {
    if ((path[at] == '[' || path[at] == '/') && GlobMatches(pattern, path.substr(0, at))) {
      return true;
    }
  }
  return false;
}

bool TagFilter::Selects(std::string_view path) const {
  if (patterns_.empty()) {
    return true;
  }
  return std::ranges::any_of(patterns_,
                             [&](const std::string& pattern) { return TagSelects(pattern, path); });
}

// Returns the index of the first pattern that selects the path, even if later ones do too, or
// nothing when none does. Without patterns every path gets rank 0, so that sorting by rank keeps
// the original order.
std::optional<std::size_t> TagFilter::Rank(std::string_view path) const {
  if (patterns_.empty()) {
    return 0;
  }
  for (std::size_t k = 0; k < patterns_.size(); ++k) {
    if (TagSelects(patterns_[k], path)) {
      return k;
    }
  }
  return std::nullopt;
}

std::vector<ThistleProperty> TagFilter::Apply(std::span<const ThistleProperty> leaves) const {
  // Each leaf goes with the first pattern that selects it, the patterns in the order asked and
  // each one's leaves in the packet's order. A language qualifier stays behind its value
  // whatever selected it, so that the listing still folds the two into one line.
  std::vector<std::pair<std::size_t, const ThistleProperty*>> ranked;
  for (std::size_t i = 0; i < leaves.size(); ++i) {
    std::optional<std::size_t> rank = Rank(leaves[i].path);
    const std::string_view path = leaves[i].path;
    // The pointer test makes sure that the value itself was selected. With the patterns
    // "*xml:lang" and "dc:title", the value "dc:title[1]" has rank 1 and its qualifier alone would
    // have rank 0 and be sorted ahead of it; it takes over rank 1 instead.
    if (i > 0 && !ranked.empty() && ranked.back().second == &leaves[i - 1] &&
        path.ends_with(kLangQualifier) &&
        path.substr(0, path.size() - kLangQualifier.size()) == leaves[i - 1].path) {
      rank = ranked.back().first;
    }
    if (rank) {
      ranked.emplace_back(*rank, &leaves[i]);
    }
  }
  // The sort must be stable: leaves of equal rank keep the packet's order, and a qualifier stays
  // directly behind its value.
  std::ranges::stable_sort(ranked, {}, &std::pair<std::size_t, const ThistleProperty*>::first);
  std::vector<ThistleProperty> selected;
  selected.reserve(ranked.size());
  for (const auto& [rank, leaf] : ranked) {
    selected.push_back(*leaf);
  }
  return selected;
}

std::string DscName(std::string_view key) { return "dsc:" + std::string(key); }

// Returns indexes into names rather than the names. The patterns "c" and "a" on the names a, b, c
// give 2, 0; without patterns the result is 0, 1, 2.
std::vector<std::size_t> SelectedInOrder(const TagFilter& filter, std::span<const std::string> names) {
  std::vector<std::pair<std::size_t, std::size_t>> ranked;  // rank, index
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (const std::optional<std::size_t> rank = filter.Rank(names[i])) {
      ranked.emplace_back(*rank, i);
    }
  }
  std::ranges::stable_sort(ranked, {}, &std::pair<std::size_t, std::size_t>::first);
  std::vector<std::size_t> order;
  order.reserve(ranked.size());
  for (const auto& [rank, index] : ranked) {
    order.push_back(index);
  }
  return order;
}

// Works in two passes, because the "x-default" item of a language alternative may come after the
// others: the first collects what the pattern selects, the second drops the other languages where
// a default was found.
std::vector<std::string> TagValues(std::string_view pattern, std::span<const ThistleProperty> leaves) {
  struct Found {
    std::string_view value;
    std::string_view array;  // the language alternative it is an item of, else empty
    bool isDefault;
  };
  std::vector<Found> found;
  std::unordered_map<std::string_view, bool> hasDefault;  // per language alternative
  for (const Entry& entry : FoldLanguages(leaves)) {
    const std::string_view path = entry.path;
    if (const std::size_t qualifier = path.find("/?"); qualifier != std::string_view::npos) {
      // A qualifier other than a value's language: it goes with its value.
      if (TagSelects(pattern, path) && !TagSelects(pattern, path.substr(0, qualifier))) {
        found.push_back({entry.value, {}, false});
      }
      continue;
    }
    if (TagSelects(pattern, path)) {
      const std::size_t open = path.rfind('[');
      const bool item = entry.lang && open != std::string_view::npos && IsItemNumber(path.substr(open));
      const std::string_view array = item ? path.substr(0, open) : std::string_view();
      const bool isDefault = item && *entry.lang == "x-default";
      found.push_back({entry.value, array, isDefault});
      if (item) {
        // Only selected items get here, so a pattern that names one item by its number still
        // yields that item when the default is a different one.
        hasDefault[array] = hasDefault[array] || isDefault;
      }
    } else if (entry.lang && TagSelects(pattern, std::string(path) + std::string(kLangQualifier))) {
      // The folding took the qualifier's own path away, so it is put together again for the test.
      // A pattern that selects only the qualifier yields the language instead of the value.
      found.push_back({*entry.lang, {}, false});
    }
  }
  std::vector<std::string> values;
  for (const Found& f : found) {
    if (f.array.empty() || !hasDefault[f.array] || f.isDefault) {
      values.emplace_back(f.value);
    }
  }
  return values;
}

std::string ShowValue(std::string_view value) {
  // Shorter values are quoted whatever they hold, because an ordinary word such as "Test" would
  // also pass as base64. For long ones base64 is tried first, since it is valid text too and would
  // otherwise be printed in full.
  if (value.size() >= kLongValueBytes) {
    if (const std::optional<std::size_t> decoded = Base64DecodedBytes(value)) {
      return "<base64, " + std::to_string(*decoded) + " bytes decoded; --json prints it whole>";
    }
    if (!IsText(value)) {
      return "<binary, " + std::to_string(value.size()) + " bytes; --json prints it whole>";
    }
  }
  return Quoted(value);
}

std::vector<std::string> ListProperties(std::span<const ThistleProperty> leaves) {
  const std::vector<Entry> entries = FoldLanguages(leaves);
  std::vector<std::string> texts;
  for (Line& line : MakeLines(entries)) {
    texts.push_back(std::move(line.text));
  }
  return texts;
}

// Returns the line of the title, preferring its "x-default" item and otherwise the first title
// listed; without a title it is the first line of the listing, and without leaves nothing.
std::optional<std::string> HeadlineProperty(std::span<const ThistleProperty> leaves) {
  const std::vector<Entry> entries = FoldLanguages(leaves);
  std::vector<Line> lines = MakeLines(entries);
  if (lines.empty()) {
    return std::nullopt;
  }
  const Line* title = nullptr;
  for (const Line& line : lines) {
    const std::string_view path = line.entry->path;
    // "dc:title" is 8 characters long, so the rest begins at the "[". Qualifiers and anything else
    // below a title item fail the number test.
    if (path != "dc:title" && !(path.starts_with("dc:title[") && IsItemNumber(path.substr(8)))) {
      continue;
    }
    // Once an "x-default" title is held, nothing replaces it, so the first of several wins. A
    // title without a language compares unequal to "x-default" and can be replaced.
    if (title == nullptr || (line.entry->lang == "x-default" && title->entry->lang != "x-default")) {
      title = &line;
    }
  }
  return title != nullptr ? title->text : lines.front().text;
}

}  // namespace epsxmp::cli
