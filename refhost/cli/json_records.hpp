// --json: the report that writes each file's records (one JSON object per line) with the host
// library's record writer (refhost/hostlib/records.hpp), which the scanning library's records
// share, so that every writer of them writes the same bytes.
#pragma once

#include "property_listing.hpp"
#include "report.hpp"

#include <cstdint>
#include <string_view>

namespace epsxmp::cli {

class JsonRecords final : public Report {
 public:
  // tags: the properties that go into a property-mode record, each leaf as it is.
  JsonRecords(Output& output, TagFilter tags) : output_(output), tags_(std::move(tags)) {}
  [[nodiscard]] refhost::BytesWanted Wants(std::uint64_t /*length*/) const override {
    return refhost::BytesWanted::kHeld;
  }
  void Packet(const FileFacts& file, const PacketFacts& packet, const PacketBytes& bytes) override;
  void Properties(const FileFacts& file, const PacketFacts& packet,
                  const refhost::PacketProperties& parsed) override;
  void Dsc(const FileFacts& file, const refhost::DscComments& comments) override;
  void FileScanned(const FileFacts& file, std::uint32_t packets) override;
  void ReadFailed(const FileFacts& file, std::string_view reason, std::uint32_t packetsKept) override;
  void FileFailed(std::string_view name, std::string_view reason) override;

 private:
  Output& output_;
  TagFilter tags_;
};

}  // namespace epsxmp::cli
