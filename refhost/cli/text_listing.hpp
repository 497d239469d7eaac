// The text the command prints without --json, for people: per packet a header line with its
// place in the file, its digest's start and its title, then the packet text (packet_view.hpp);
// or its properties, one line each (property_listing.hpp). With --raw, the packets' bytes alone.
#pragma once

#include "property_listing.hpp"
#include "report.hpp"

namespace epsxmp::cli {

// Packets up to this size are parsed for the title in their header line; a larger one (never
// seen in practice) is shown without, to keep memory flat.
inline constexpr std::uint64_t kHeadlineParseLimit = std::uint64_t{1} << 20;

class TextListing final : public Report {
 public:
  // extracting: each packet's text goes to its extracted file, and the listing names the file.
  TextListing(Output& output, TagFilter tags, bool extracting)
      : output_(output), tags_(std::move(tags)), extracting_(extracting) {}
  // The bytes for the text, or for the title alone when the text is extracted; a packet too
  // large for its title to be looked for, and extracted, needs only its digest.
  [[nodiscard]] refhost::BytesWanted Wants(std::uint64_t length) const override {
    return extracting_ && length > kHeadlineParseLimit ? refhost::BytesWanted::kStreamed
                                                       : refhost::BytesWanted::kHeld;
  }
  void Packet(const FileFacts& file, const PacketFacts& packet, const PacketBytes& bytes) override;
  void Properties(const FileFacts& file, const PacketFacts& packet,
                  const refhost::PacketProperties& parsed) override;
  // "FILE: DSC: N comments", then a "dsc:Key = value" line each.
  void Dsc(const FileFacts& file, const refhost::DscComments& comments) override;
  void FileScanned(const FileFacts& file, std::uint32_t packets) override;
  // The message on standard error is all the listing says of these.
  void ReadFailed(const FileFacts& file, std::string_view reason, std::uint32_t packetsKept) override;
  void FileFailed(std::string_view /*name*/, std::string_view /*reason*/) override {}

 private:
  Output& output_;
  TagFilter tags_;
  bool extracting_;
  std::string dsc_;  // the DSC block, written last
};

class RawBytes final : public Report {
 public:
  explicit RawBytes(Output& output) : output_(output) {}
  [[nodiscard]] refhost::BytesWanted Wants(std::uint64_t /*length*/) const override {
    return refhost::BytesWanted::kHeld;
  }
  void Packet(const FileFacts& file, const PacketFacts& packet, const PacketBytes& bytes) override;
  void Properties(const FileFacts& file, const PacketFacts& packet,
                  const refhost::PacketProperties& parsed) override;
  void FileScanned(const FileFacts& /*file*/, std::uint32_t /*packets*/) override {}
  void FileFailed(std::string_view /*name*/, std::string_view /*reason*/) override {}
  void ReadFailed(const FileFacts& /*file*/, std::string_view /*reason*/,
                  std::uint32_t /*packetsKept*/) override {}

 private:
  Output& output_;
};

}  // namespace epsxmp::cli
