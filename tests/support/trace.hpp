// A test's record of everything the module did to its host, in order: routine calls and
// stream operations append one line each, and tests compare whole traces.
#pragma once

#include <string>
#include <vector>

namespace epsxmp::testing {

struct Trace {
  std::vector<std::string> events;

  void Add(std::string event) { events.push_back(std::move(event)); }
  void Clear() { events.clear(); }
  // Only the events that start with prefix, e.g. "r" for routine calls.
  [[nodiscard]] std::vector<std::string> Only(const std::string& prefix) const;
};

}  // namespace epsxmp::testing
