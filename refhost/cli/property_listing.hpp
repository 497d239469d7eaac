// The property listing for people: one line per property, whatever its value holds.
//
// The property service gives every leaf of the packet's property tree with its path in the XMP
// path notation: array items as "dc:subject[2]", structure fields as
// "xmpMM:DerivedFrom/stRef:documentID", qualifiers as "dc:title[1]/?xml:lang". The listing keeps
// that notation and makes three things readable:
// - a value is quoted, with line breaks, quotes, backslashes and control characters escaped
//   (\n, \r, \t, \", \\, \xNN; invalid UTF-8 as \xNN; C1 controls and U+2028/U+2029 as \uNNNN);
// - a language qualifier is folded into its value: dc:title[1] = "A page" [x-default], and an
//   array whose every item has a language drops the item numbers: dc:title = "A page" [x-default];
// - a long value that is base64 or not text at all is summarised with its size and where to get
//   it whole (the JSON output always carries every leaf as it is).
#pragma once

#include <thistle.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace epsxmp::cli {

// Values of at least this many bytes are summarised when they are base64 or binary.
inline constexpr std::size_t kLongValueBytes = 256;

// A --tag pattern: "*" stands for any run of characters ("/" and "[" included), "?" for any one
// character; everything else, "[" and "]" too, stands for itself (paths use brackets for item
// numbers). A pattern selects a leaf when it matches the leaf's whole path or the part of it
// before a "[" or a "/": "dc:title" selects "dc:title[1]" and "dc:title[1]/?xml:lang".
bool TagSelects(std::string_view pattern, std::string_view path);

// The leaves that the patterns select; every leaf, in its order, when there is no pattern.
class TagFilter {
 public:
  TagFilter() = default;
  explicit TagFilter(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {}
  [[nodiscard]] bool SelectsEverything() const noexcept { return patterns_.empty(); }
  [[nodiscard]] bool Selects(std::string_view path) const;
  // The place of the first pattern that selects path (0 for every path when there is none).
  [[nodiscard]] std::optional<std::size_t> Rank(std::string_view path) const;
  [[nodiscard]] std::span<const std::string> patterns() const noexcept { return patterns_; }
  // The leaves selected, ordered by the pattern that selects each (the order asked), the leaves
  // of one pattern in their packet's order.
  [[nodiscard]] std::vector<ThistleProperty> Apply(std::span<const ThistleProperty> leaves) const;

 private:
  std::vector<std::string> patterns_;
};

// The name a --tag pattern selects a DSC header comment by: "dsc:Creator" for %%Creator.
std::string DscName(std::string_view key);

// The names (property paths, "dsc:Creator") that the filter selects, as indices into names,
// ordered as Apply orders leaves.
std::vector<std::size_t> SelectedInOrder(const TagFilter& filter, std::span<const std::string> names);

// The values that a pattern gives one packet's cell in the table (-T), in the packet's order:
// the values it selects, each value's qualifiers left out (a pattern that selects the qualifier
// and not its value gives the qualifier's); of a language alternative, the x-default text
// alone when it has one.
std::vector<std::string> TagValues(std::string_view pattern, std::span<const ThistleProperty> leaves);

// The value as the listing shows it: quoted and escaped, or a summary of a long base64 or
// binary value.
std::string ShowValue(std::string_view value);

// The listing's lines for these leaves, in their order, without indentation or line end.
std::vector<std::string> ListProperties(std::span<const ThistleProperty> leaves);

// The one property that names a packet: its title (the x-default one first), else its first
// property, as a listing line; nothing for a packet without properties.
std::optional<std::string> HeadlineProperty(std::span<const ThistleProperty> leaves);

}  // namespace epsxmp::cli
