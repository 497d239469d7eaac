/*
 * Records, under one lock, which patterns have selected something and which prefixed names turned
 * up, then words a warning for each pattern left over. Warnings speaks for the whole run only once
 * the last Saw has returned.
 */
#include "tag_use.hpp"

#include "closest_names.hpp"
#include "property_listing.hpp"
#include "shown_text.hpp"

#include <utility>

namespace epsxmp::cli {

TagUse::TagUse(std::vector<std::string> patterns)
    : patterns_(std::move(patterns)), used_(patterns_.size(), false) {}

void TagUse::Saw(std::span<const std::string_view> paths) {
  const std::lock_guard<std::mutex> hold(lock_);
  for (const std::string_view path : paths) {
    for (std::size_t k = 0; k < patterns_.size(); ++k) {
      // A pattern already marked is not matched again.
      if (!used_[k] && TagSelects(patterns_[k], path)) {
        used_[k] = true;
      }
    }
    const std::string_view name = PrefixedName(path);
    // Looks up by view first, so a string is built only for a new name.
    if (!names_.contains(name)) {
      names_.emplace(name);
    }
  }
}

std::string TagUse::Warnings() const {
  const std::lock_guard<std::mutex> hold(lock_);
  const std::vector<std::string> names(names_.begin(), names_.end());
  std::string text;
  for (std::size_t k = 0; k < patterns_.size(); ++k) {
    if (used_[k]) {
      continue;
    }
    std::string line = "warning: --tag '" + patterns_[k] + "' selected no property";
    const std::vector<std::string> closest = ClosestPrefixedNames(patterns_[k], names);
    for (std::size_t i = 0; i < closest.size(); ++i) {
      // Three names read "; did you mean a, b or c?".
      line += i == 0 ? "; did you mean " : (i + 1 == closest.size() ? " or " : ", ");
      line += closest[i];
    }
    if (!closest.empty()) {
      line += '?';
    }
    text += MessageLine(line);
  }
  return text;
}

}  // namespace epsxmp::cli
