// A file created for one extracted packet: created exclusively, so nothing that exists is
// ever overwritten, and removed again when writing it fails.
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
  // Creates path; false with the reason in *error when it exists or cannot be made.
  bool Create(const std::filesystem::path& path, std::string* error);
  bool Write(std::span<const std::uint8_t> bytes, std::string* error);
  // Closes the file; false with the reason when the last writes failed.
  bool Close(std::string* error);
  // Closes and removes a file whose writing failed.
  void Discard();
  ~ExtractFile();

 private:
  std::filesystem::path path_;
#if defined(_WIN32)
  void* handle_ = nullptr;
#else
  int fd_ = -1;
#endif
};

}  // namespace epsxmp::cli
