#include "name_listing.hpp"

#include <string>

namespace epsxmp::cli {

void NameListing::FileScanned(const FileFacts& file, std::uint32_t packets) {
  // A file cut at 4 GiB without a packet may hold one past the cut: it is in neither list.
  const bool listed = listing_ == Listing::kFilesWithXmp      ? packets > 0
                      : listing_ == Listing::kFilesWithoutXmp ? packets == 0 && !file.scannedBytes
                                                              : false;
  if (listed) {
    output_.Out(std::string(file.name) + separator_);
  }
}

void NameListing::ReadFailed(const FileFacts& file, std::string_view /*reason*/, std::uint32_t packetsKept) {
  if (listing_ == Listing::kFilesWithXmp && packetsKept > 0) {
    output_.Out(std::string(file.name) + separator_);
  }
}

}  // namespace epsxmp::cli
