// What the --tag patterns of a whole run selected: a pattern that selected nothing in any file
// gets one warning at the end of the run, naming the prefixed names it may have meant among
// those the run's files have ("title" selects nothing, "dc:title" is there). The workers of a
// parallel run note into the same TagUse.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace epsxmp::cli {

class TagUse {
 public:
  explicit TagUse(std::vector<std::string> patterns);
  // The paths of one packet's properties (or a file's DSC names, "dsc:Creator"): which
  // patterns select one of them, and the prefixed names there are.
  void Saw(std::span<const std::string_view> paths);
  // One warning line per pattern that selected nothing, in the order asked:
  // "epsxmp: warning: --tag 'title' selected no property; did you mean dc:title?\n".
  [[nodiscard]] std::string Warnings() const;

 private:
  mutable std::mutex lock_;
  std::vector<std::string> patterns_;
  std::vector<bool> used_;                    // per pattern
  std::set<std::string, std::less<>> names_;  // the prefixed names seen
};

}  // namespace epsxmp::cli
