#include "report.hpp"

#include "json_records.hpp"
#include "text_listing.hpp"

namespace epsxmp::cli {

std::unique_ptr<Report> MakeReport(const Options& options, Output& output) {
  if (options.json) {
    return std::make_unique<JsonRecords>(output);
  }
  return std::make_unique<TextListing>(output);
}

}  // namespace epsxmp::cli
