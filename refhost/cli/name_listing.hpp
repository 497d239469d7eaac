// The names of the files with XMP packets (-l) or scanned whole without one (-L), one a line
// (or each ended by NUL with -0), as grep -l and -L list files; nothing at all for -q. A file
// whose reading failed after a packet was found has XMP, as grep -l lists a file once a match
// is seen; any other file that failed is in neither list: its message says what happened.
#pragma once

#include "report.hpp"

namespace epsxmp::cli {

class NameListing final : public Report {
 public:
  NameListing(Listing listing, bool nulSeparated, Output& output)
      : listing_(listing), separator_(nulSeparated ? '\0' : '\n'), output_(output) {}
  // Only that a file has packets matters: none is read.
  [[nodiscard]] refhost::BytesWanted Wants(std::uint64_t /*length*/) const override {
    return refhost::BytesWanted::kNone;
  }
  void Packet(const FileFacts& /*file*/, const PacketFacts& /*packet*/,
              const PacketBytes& /*bytes*/) override {}
  void Properties(const FileFacts& /*file*/, const PacketFacts& /*packet*/,
                  const refhost::PacketProperties& /*parsed*/) override {}
  void FileScanned(const FileFacts& file, std::uint32_t packets) override;
  void ReadFailed(const FileFacts& file, std::string_view reason, std::uint32_t packetsKept) override;
  void FileFailed(std::string_view /*name*/, std::string_view /*reason*/) override {}

 private:
  Listing listing_;
  char separator_;
  Output& output_;
};

}  // namespace epsxmp::cli
