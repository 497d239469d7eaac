// The reference host's HostStream over a file, and the sub-streams the module opens over a
// packet in property mode.
//
// Positions are 64-bit: GetInfo(24) answers 0 and Seek64/Tell64 are filled, so the module
// reads files of 2 GiB and more; Seek reads its offset as uint32_t for the same reason. Tell
// fails (nonzero, position untouched) beyond 4 GiB rather than report a wrapped position.
// Seek mode 0 (from the start) is the only mode; a position past the end reads no data. A
// refused seek and a failed read are recorded in the FileSource (FileSource::failure()).
//
// OpenSubStream (kind 8, flag 1) opens a stream over bytes start .. end-1 of the parent's view;
// it reads the parent's file directly and leaves the parent's position alone. A sub-stream is
// released by its own Close and must not outlive the FileStream it came from. Close on the
// FileStream itself is refused (nonzero): the host owns it.
#pragma once

#include "file_source.hpp"

#include <epsxmp/host.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace epsxmp::refhost {

// The record behind every HostStream of the reference host; the operations come first.
struct StreamView {
  HostStream ops;
  FileSource* source;
  std::uint64_t start;     // of the view, in the file
  std::uint64_t length;    // of the view
  std::uint64_t position;  // within the view
  bool isSubStream;
};

// Fills a view's operations; the view reads source bytes start .. start+length-1.
void InitStreamView(StreamView& view, FileSource& source, std::uint64_t start, std::uint64_t length,
                    bool isSubStream) noexcept;

// The view behind a stream when it is one of these (a FileStream or a sub-stream opened over
// one), else null.
const StreamView* ReferenceStreamView(const HostStream* stream) noexcept;

// The stream handed to VwStreamSection for one file.
class FileStream {
 public:
  explicit FileStream(std::unique_ptr<FileSource> source) noexcept;
  ~FileStream() = default;
  // The module holds stream(), a pointer into this object, so it stays where it was made.
  FileStream(const FileStream&) = delete;
  FileStream& operator=(const FileStream&) = delete;
  FileStream(FileStream&&) = delete;
  FileStream& operator=(FileStream&&) = delete;

  // Null with a reason in *error when the file cannot be opened (see FileSource::Open).
  static std::unique_ptr<FileStream> Open(const std::filesystem::path& path, std::string* error,
                                          bool listedRegular = false);
  static std::unique_ptr<FileStream> OpenStandardInput(std::string* error);

  [[nodiscard]] HostStream* stream() noexcept { return &view_.ops; }
  [[nodiscard]] FileSource& source() noexcept { return *source_; }
  // Sub-streams opened and not yet closed; 0 once every delivery has ended.
  [[nodiscard]] static int OpenSubStreams() noexcept;

 private:
  std::unique_ptr<FileSource> source_;
  StreamView view_{};
};

}  // namespace epsxmp::refhost
