// The check of a section's deliveries against the plain model of the line rules.
#pragma once

#include "tests/support/checking_host.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace epsxmp::testing {

// The module's deliveries for one section against the model of the line rules. With every
// byte served, they equal the model's packets; when a refill lost data, all but the last are
// the model's first packets and the last is the model's next one or ends where the data was
// lost. Property mode compares its OpenSubStream calls. Returns what differs; empty when none.
std::string CompareWithModel(const SectionRun& section, std::span<const std::uint8_t> file, bool delivers);

}  // namespace epsxmp::testing
