// The text the command prints without --json: per packet a header line with its place in the
// file, then the packet text (or its properties, one "path = value" line each).
#pragma once

#include "report.hpp"

namespace epsxmp::cli {

class TextListing final : public Report {
 public:
  explicit TextListing(Output& output) : output_(output) {}
  void Packet(const FileFacts& file, const PacketFacts& packet, const PacketBytes& bytes) override;
  void Properties(const FileFacts& file, const PacketFacts& packet,
                  const refhost::PacketProperties& parsed) override;
  void FileScanned(const FileFacts& file, std::uint32_t packets) override;
  // The message on standard error is all the listing says of these.
  void ReadFailed(const FileFacts& file, std::string_view reason, std::uint32_t packetsKept) override;
  void FileFailed(std::string_view /*name*/, std::string_view /*reason*/) override {}

 private:
  Output& output_;
};

}  // namespace epsxmp::cli
