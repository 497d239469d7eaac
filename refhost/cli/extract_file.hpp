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

#include "file_list.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <stdexcept>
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

// A failure that ends the whole run, such as a failed write of an extracted file.
class RunEnded : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// --extract: packet N of a job goes to DIR/BASE.N.xmp, written piece by piece as the packet
// is read, and named only once it is whole.
class PacketExtraction {
 public:
  PacketExtraction(const std::string& directory, const Job& job) : directory_(directory), job_(job) {}
  // Starts the file of packet index; one that cannot be made says why at Finish.
  void Start(std::uint32_t index);
  void Write(std::span<const std::uint8_t> piece);
  // Gives the file its name. The file written, or empty with the reason in *error (the packet
  // is then not extracted, and the file fails). Throws RunEnded when a write failed.
  std::optional<std::string> Finish(std::string* error);

 private:
  const std::string& directory_;
  const Job& job_;
  ExtractFile file_;
  std::string name_;
  std::uint32_t index_ = 0;
  bool open_ = false;
  bool writeFailed_ = false;
  std::string error_;
};

}  // namespace epsxmp::cli
