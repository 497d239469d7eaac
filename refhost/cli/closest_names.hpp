// The names to suggest for a --tag pattern that selected nothing in the whole run: the prefixed
// property names ("dc:title", "xmp:CreatorTool", "dsc:Creator") that the run's properties have
// and that the pattern may have meant.
//
// - A pattern that equals a name but for case, or that has no prefix and equals the name's
//   local part (after the ":") but for case, gives those names: "title", "Title" and
//   "DC:Title" give "dc:title".
// - Failing that, a pattern without wildcards gives the names closest to it in edit distance
//   (insertions, deletions, substitutions and swaps of neighbours, case ignored), whole name
//   with whole pattern, or local part with local part where another prefix counts one more;
//   no further away than a third of the pattern's local part (at least 1, at most 3):
//   "dc:titel", "xmp:title" and "creater" find "dc:title" and "dc:creator"; "xyz" finds nothing.
// - A pattern with "*" or "?" gives the names it selects when case is ignored.
// Only a pattern's first step counts ("title[1]" is taken as "title"), as names are the
// first steps of paths. The names at the least distance, at most kMaxSuggestions of them, in
// byte order.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace epsxmp::cli {

inline constexpr std::size_t kMaxSuggestions = 3;

// The prefixed name that a property path begins with: the part before the first "[" or "/"
// ("dc:title" of "dc:title[1]/?xml:lang").
std::string_view PrefixedName(std::string_view path);

// Names to suggest for pattern among names (property paths or their prefixed names, in any
// order, repeated or not); none when nothing is close.
std::vector<std::string> ClosestPrefixedNames(std::string_view pattern, std::span<const std::string> names);

}  // namespace epsxmp::cli
