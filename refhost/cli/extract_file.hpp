// A file written for one extracted packet. Its bytes go to a file that carries no name until it
// is whole, when it is given the final name only if that name is still free: an existing file
// is never replaced, and no half-written file ever carries a final name.
//
// On Linux the file is unnamed (O_TMPFILE in the destination folder) and linked to its name at
// the end, so that nothing is left however the process ends. Where the file system has no
// unnamed files it is a hidden named file beside the final name, registered for removal when
// the run is interrupted (see interruption.hpp) and renamed at the end. On Windows it is such a
// named file marked for deletion while it is written, so that a killed process leaves nothing
// either; the mark is cleared as it is renamed.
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
  // ("it already exists") or the file cannot be made.
  bool Create(const std::filesystem::path& path, std::string* error);
  // A write that takes no byte fails as a full disk.
  bool Write(std::span<const std::uint8_t> bytes, std::string* error);
  // Gives the file its final name and closes it; false with the reason when a write failed at
  // close or the name was taken meanwhile (*taken set), the file then gone.
  bool Commit(std::string* error, bool* taken);
  // Closes and removes the file.
  void Discard();
  ~ExtractFile();

 private:
  bool CreateNamed(std::string* error);
  bool CloseFile(std::string* error);

  std::filesystem::path path_;
  std::filesystem::path temporary_;  // empty for an unnamed file
#if defined(_WIN32)
  void* handle_ = nullptr;
  bool deletePending_ = false;  // removed by the system when the handle closes
#else
  int fd_ = -1;
#endif
};

}  // namespace epsxmp::cli
