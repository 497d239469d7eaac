/*
 * Ranks candidate names in an ordered set of (distance, name) pairs and hands back the front of
 * that set. A pattern with wildcards enters the names it selects at distance 0; another pattern is
 * measured by a bounded edit distance, once with the prefix and once without. The set removes
 * repeats and sorts, so the closing loop only has to know where to stop.
 */
#include "closest_names.hpp"

#include "property_listing.hpp"

#include <algorithm>
#include <set>
#include <utility>

namespace epsxmp::cli {

namespace {

// Folds A to Z alone, whatever the locale, so bytes of UTF-8 sequences pass unchanged.
std::string Lower(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  return lower;
}

std::string_view LocalPart(std::string_view name) {
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Names no longer than this are compared: a person's pattern, or a name one could type.
constexpr std::size_t kComparedBytes = 256;

// Edit distance with swaps of neighbours (optimal string alignment), or bound + 1 when it is
// more than bound.
std::size_t Distance(std::string_view a, std::string_view b, std::size_t bound) {
  // The lengths' difference is the least number of insertions or deletions needed, so such pairs
  // are settled without a table.
  if (a.size() > kComparedBytes || b.size() > kComparedBytes ||
      std::max(a.size(), b.size()) - std::min(a.size(), b.size()) > bound) {
    return bound + 1;
  }
  // Rows of the table for b's prefixes: two back, one back and the current one.
  std::vector<std::size_t> before(b.size() + 1);
  std::vector<std::size_t> last(b.size() + 1);
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) {
    last[j] = j;
  }
  for (std::size_t i = 1; i <= a.size(); ++i) {
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t change = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({last[j] + 1, row[j - 1] + 1, last[j - 1] + change});
      // Two back in both strings, plus one for the swap: "titel" against "title" ends with
      // before[3] + 1 = 1, where two substitutions would cost 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        row[j] = std::min(row[j], before[j - 2] + 1);
      }
    }
    // The row just filled becomes last, and row gets the oldest one, whose cells the next round
    // overwrites.
    std::swap(before, last);
    std::swap(last, row);
  }
  return std::min(last[b.size()], bound + 1);
}

bool HasWildcard(std::string_view pattern) { return pattern.find_first_of("*?") != std::string_view::npos; }

}  // namespace

std::string_view PrefixedName(std::string_view path) { return path.substr(0, path.find_first_of("[/")); }

std::vector<std::string> ClosestPrefixedNames(std::string_view pattern, std::span<const std::string> names) {
  std::set<std::pair<std::size_t, std::string>> found;  // distance, name
  if (HasWildcard(pattern)) {
    const std::string lowerPattern = Lower(pattern);
    for (const std::string& name : names) {
      if (TagSelects(lowerPattern, Lower(name))) {
        found.emplace(0, PrefixedName(name));
      }
    }
  } else {
    const std::string step = Lower(PrefixedName(pattern));
    const std::string_view stepLocal = LocalPart(step);
    // Five letters ("title") allow 5 / 3 = 1 edit, eleven ("creatortool") allow 3; an empty local
    // part still gets 1.
    const std::size_t bound = std::clamp<std::size_t>(stepLocal.size() / 3, 1, 3);
    std::set<std::string_view> seen;
    for (const std::string& path : names) {
      const std::string_view name = PrefixedName(path);
      if (!seen.insert(name).second) {
        continue;
      }
      const std::string lower = Lower(name);
      // Another prefix costs one: "xmp:title" is near "dc:title", nearer "xmp:Title".
      const std::size_t otherPrefix = stepLocal.size() == step.size() ? 0 : 1;
      // For "xmp:title" and "dc:title" the whole names are beyond the bound of 1, but the equal
      // local parts give 0 + 1 = 1, which is kept.
      const std::size_t distance =
          std::min(Distance(step, lower, bound), Distance(stepLocal, LocalPart(lower), bound) + otherPrefix);
      if (distance <= bound) {
        found.emplace(distance, name);
      }
    }
  }
  std::vector<std::string> closest;
  for (const auto& [distance, name] : found) {
    // The set's first entry has the least distance, so the first larger one ends the list.
    if (closest.size() == kMaxSuggestions || distance > found.begin()->first) {
      break;
    }
    closest.push_back(name);
  }
  return closest;
}

}  // namespace epsxmp::cli
