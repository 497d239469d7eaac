// A file written for one extracted packet. Its bytes go to a temporary file beside the final
// name, which is renamed to that name only when whole and only if the name is still free: an
// existing file is never replaced, and no half-written file ever carries a final name (also
// when the run is interrupted; see interruption.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

namespace epsxmp::cli {

class ExtractFile {
 public:
  ExtractFile() = default;
  ExtractFile(const ExtractFile&) = delete;
  ExtractFile& operator=(const ExtractFile&) = delete;
  ExtractFile(ExtractFile&&) = delete;
  ExtractFile& operator=(ExtractFile&&) = delete;
  // Starts the file that is to be path; false with the reason in *error when path exists
  // ("it already exists") or the temporary file cannot be made.
  bool Create(const std::filesystem::path& path, std::string* error);
  bool Write(std::span<const std::uint8_t> bytes, std::string* error);
  // Closes the temporary file and gives it its final name; false with the reason when a write
  // failed at close or the name was taken meanwhile (*taken set), the temporary file removed.
  bool Commit(std::string* error, bool* taken);
  // Closes and removes the temporary file.
  void Discard();
  ~ExtractFile();

 private:
  bool CloseFile(std::string* error);

  std::filesystem::path path_;
  std::filesystem::path temporary_;
#if defined(_WIN32)
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

}  // namespace epsxmp::cli
