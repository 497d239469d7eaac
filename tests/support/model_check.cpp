/*
 * Judges one section by setting its delivered spans beside those the line model finds in the same
 * bytes, and words a difference as text that lists both sides. Without lost data the two lists
 * must be equal; after a loss only the last delivery may deviate.
 */
#include "tests/support/model_check.hpp"

#include <vector>

namespace epsxmp::testing {

namespace {

std::string Number(std::uint64_t value) { return std::to_string(value); }

}  // namespace

std::string CompareWithModel(const SectionRun& section, std::span<const std::uint8_t> file, bool delivers) {
  std::vector<PacketSpan> got;
  got.reserve(section.packets.size());
  for (const SectionRun::Packet& p : section.packets) {
    got.push_back(p.span);
  }
  const std::vector<PacketSpan> model = delivers ? ModelPackets(file) : std::vector<PacketSpan>{};
  const auto differs = [&](const std::string& what) {
    const auto describe = [](const std::vector<PacketSpan>& spans) {
      std::string text;
      for (const PacketSpan& s : spans) {
        text += " " + Number(s.start) + "-" + Number(s.end);
      }
      return text.empty() ? std::string(" none") : text;
    };
    return what + " (module:" + describe(got) + "; model:" + describe(model) + ")";
  };
  if (!section.refills.firstLossAt) {
    return got == model ? std::string() : differs("deliveries differ from the model");
  }
  const std::uint64_t lossAt = *section.refills.firstLossAt;
  // One delivery beyond the model is allowed, since the loss can end a packet the model does not
  // have.
  if (got.size() > model.size() + 1) {
    return differs("more deliveries than the model after data was lost at " + Number(lossAt));
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    const bool last = i + 1 == got.size();
    const bool matches = i < model.size() && got[i] == model[i];
    // With model 0-50, 60-90 and a loss at 70, a last delivery of 60-70 passes but 60-80 does not.
    if (!matches && !(last && got[i].end <= lossAt)) {
      return differs("delivery " + Number(i) + " after data was lost at " + Number(lossAt));
    }
  }
  return {};
}

}  // namespace epsxmp::testing
