// The scanner behind include/epsxmp/scanner.h: one loaded module, a pool of its instances
// lent to one scan at a time, and the records a scan hands back through the C interface.
#pragma once

#include "refhost/hostlib/file_stream.hpp"
#include "refhost/hostlib/instance.hpp"
#include "refhost/hostlib/module.hpp"
#include "refhost/hostlib/temp_file.hpp"

#include <epsxmp/scanner.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace epsxmp::scanner {
class MemoryFile;
}

// The records of the C interface own their text and bytes; the EpsxmpPacket views point into
// them, so a record stays where it was made.
struct EpsxmpScanner {
  std::unique_ptr<epsxmp::refhost::Module> module;
  std::string message;  // why the module could not be used
  std::mutex idleLock;
  std::vector<std::unique_ptr<epsxmp::refhost::Instance>> idle;
  // Scans under way, so that a close waits for them: those that block and the cursors' threads.
  std::mutex useLock;
  std::condition_variable scansEnded;
  int running = 0;
  bool closing = false;
  std::vector<EpsxmpScanCursor*> cursors;  // whose scan has not ended
};

struct EpsxmpScanResult {
  struct Packet {
    EpsxmpPacket view{};
    std::vector<std::uint8_t> bytes;
    std::string propertyError;
    std::vector<std::string> text;  // schema, path, value of each property
    std::vector<EpsxmpProperty> properties;
  };
  std::int32_t code = EPSXMP_SCAN_OK;
  std::string file;
  std::string reason;
  std::string message;
  std::string warning;
  std::uint16_t type = 0;
  std::vector<std::unique_ptr<Packet>> packets;
  std::size_t withheld = 0;        // packets collected without their bytes
  std::uint64_t scannedBytes = 0;  // a scan cut at 4 GiB: the bytes scanned
};

// The columns of a batch (EpsxmpBatchTable points into them), filled file by file in the order
// of the paths.
struct EpsxmpBatch {
  std::int32_t code = EPSXMP_SCAN_OK;
  std::string message;
  std::vector<std::int32_t> fileCode;
  std::vector<std::uint16_t> type;
  std::vector<std::uint64_t> scannedBytes;
  std::vector<std::uint64_t> reason;
  std::vector<std::uint64_t> warning;
  std::vector<std::uint64_t> fileRows{0};
  std::vector<std::uint64_t> file;
  std::vector<std::uint32_t> packetIndex;
  std::vector<std::uint64_t> offset;
  std::vector<std::uint64_t> length;
  std::string sha256;
  std::vector<std::uint8_t> beginLine;
  std::vector<std::uint8_t> withheld;
  std::vector<std::uint32_t> propertyStatus;
  std::vector<std::uint64_t> propertyError;
  std::vector<std::uint64_t> rowProperties{0};
  std::vector<std::uint64_t> packetBytes{0};
  std::vector<std::uint64_t> schema;
  std::vector<std::uint64_t> path;
  std::vector<std::uint64_t> value;
  std::string text{'\0'};  // offset 0: the empty string
  std::vector<std::uint8_t> bytes;
  EpsxmpBatchTable table{};
};

// A scan that runs on a thread of its own and hands its packets over one at a time.
struct EpsxmpScanCursor {
  EpsxmpScanner* scanner = nullptr;
  EpsxmpScanOptions options{};
  std::unique_ptr<EpsxmpScanResult> result;
  std::unique_ptr<epsxmp::scanner::MemoryFile> memory;
  std::unique_ptr<epsxmp::refhost::FileStream> file;
  std::atomic<bool> stop{false};  // the scan's reads end once set
  std::mutex lock;
  std::condition_variable changed;
  std::unique_ptr<EpsxmpScanResult::Packet> lent;  // the packet for the caller
  bool handedOut = false;                          // the caller has lent, until its next call
  bool ended = false;                              // result is final
  std::string stopReason;
  std::thread scan;
};

namespace epsxmp::scanner {

// How a scan delivers beyond its options: the bytes a collection may hold, a flag that ends the
// scan's reads, and the cursor that receives the packets.
struct ScanControl {
  std::uint64_t maxBytes = UINT64_MAX;
  std::atomic<bool>* stop = nullptr;
  EpsxmpScanCursor* cursor = nullptr;
  bool withoutBytes = false;  // read and digest each packet, keep none of its bytes (none withheld)
  // A batch's thread: the instance it holds for all its files, and the batch counted as under
  // way on the scanner for all of them.
  refhost::Instance* instance = nullptr;
  bool counted = false;
};

// An instance of the scanner's pool, for a thread of a batch to hold while it scans its files
// (a new one when all are lent), and its return.
std::unique_ptr<refhost::Instance> BorrowInstance(EpsxmpScanner& scanner);
void ReturnInstance(EpsxmpScanner& scanner, std::unique_ptr<refhost::Instance> instance) noexcept;

// Where EpsxmpScannerOpen(NULL) finds the module: EPSXMP_MODULE, else the module (libepsxmp.so,
// epsxmp.dll) beside the library that holds this code.
std::filesystem::path DefaultModulePath();

// A path given to the C interface, UTF-8 (on Linux its bytes as they are); empty when it is not
// UTF-8 on Windows, where a path is wide.
std::optional<std::filesystem::path> PathFromUtf8(const char* text);

void OpenScanner(const char* modulePath, EpsxmpScanner& scanner) noexcept;

// One source of a scan, named in messages as name: open gives its file, or null and the reason.
struct Source {
  std::function<std::unique_ptr<refhost::FileStream>(std::string* error)> open;
  std::string name;
};

// A file opened by path.
Source PathSource(std::filesystem::path path, std::string name);

void Scan(EpsxmpScanner& scanner, const Source& source, const EpsxmpScanOptions& options,
          const ScanControl& control, EpsxmpScanResult& result) noexcept;

// Scans the file at path (UTF-8, as the C interface takes it; null fails as "no path").
void ScanPath(EpsxmpScanner& scanner, const char* path, const EpsxmpScanOptions& options,
              const ScanControl& control, EpsxmpScanResult& result) noexcept;

// Scans the paths into the batch's columns (EpsxmpScanMany); the batch's code says whether it ran.
void ScanMany(EpsxmpScanner& scanner, std::span<const char* const> paths, const EpsxmpBatchOptions& options,
              EpsxmpBatch& batch) noexcept;

// The batch emptied, its code and message set, its table published.
void RefuseBatch(EpsxmpBatch& batch, std::int32_t code, std::string_view message) noexcept;

// A batch under way on the scanner, counted as a scan is so that a close waits for it; false
// once the scanner is closing. EndBatch after each BeginBatch that gave true.
bool BeginBatch(EpsxmpScanner& scanner) noexcept;
void EndBatch(EpsxmpScanner& scanner) noexcept;

// The processors this process may run on (its affinity), at least 1.
unsigned ProcessorsAvailable() noexcept;

// Opens the source for a cursor and starts its scan's thread; a failure ends the cursor at
// once, its result saying why.
std::int32_t StartCursor(EpsxmpScanner& scanner, const Source& source, EpsxmpScanCursor& cursor) noexcept;
// The next packet, or null once the scan has ended.
const EpsxmpPacket* NextPacket(EpsxmpScanCursor& cursor) noexcept;
// Stops the scan if it has not ended and waits for its thread.
void FinishCursor(EpsxmpScanCursor& cursor) noexcept;
// Stops every cursor, waits for the scans under way; the scanner can then be released.
void CloseScanner(EpsxmpScanner& scanner) noexcept;

// A descriptor's file and a memory buffer, opened as FileSource reads them. On Linux the
// descriptor's file is opened again through /proc/self/fd and the bytes are copied into an
// anonymous in-memory file (memfd); on Windows the descriptor's handle (_get_osfhandle) is
// reopened (a disk file: a file object of its own, so the caller's position stays) or
// duplicated (a pipe or a device), and the bytes are copied into a temporary file deleted when
// closed. On failure result holds the error and the source is not ready.
class DescriptorFile {
 public:
  DescriptorFile(int fd, EpsxmpScanResult& result) noexcept;
  [[nodiscard]] bool ready() const noexcept { return ready_; }
  // Null with the reason in *error when the file cannot be opened again.
  [[nodiscard]] std::unique_ptr<refhost::FileStream> Open(std::string* error) const;

 private:
  int fd_;
  bool ready_ = false;
};

class MemoryFile {
 public:
  MemoryFile(const void* bytes, std::size_t size, EpsxmpScanResult& result) noexcept;
  ~MemoryFile();
  MemoryFile(const MemoryFile&) = delete;
  MemoryFile& operator=(const MemoryFile&) = delete;
  MemoryFile(MemoryFile&&) = delete;
  MemoryFile& operator=(MemoryFile&&) = delete;
  [[nodiscard]] bool ready() const noexcept;
  // A reader of the copy; it holds the copy for as long as it reads.
  [[nodiscard]] std::unique_ptr<refhost::FileStream> Open(std::string* error) const;

 private:
#if defined(_WIN32)
  std::unique_ptr<refhost::TempFile> file_;
#else
  int fd_ = -1;
#endif
};

// Fills result's error fields: code, reason and the message "FILE: reason".
void Fail(EpsxmpScanResult& result, std::int32_t code, const std::string& reason);

}  // namespace epsxmp::scanner
