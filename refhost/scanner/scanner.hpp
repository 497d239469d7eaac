// The scanner behind include/epsxmp/scanner.h: one loaded module, a pool of its instances
// lent to one scan at a time, and the records a scan hands back through the C interface.
#pragma once

#include "refhost/hostlib/file_stream.hpp"
#include "refhost/hostlib/instance.hpp"
#include "refhost/hostlib/module.hpp"

#include <epsxmp/scanner.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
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
};

// Where EpsxmpScannerOpen(NULL) finds the module: EPSXMP_MODULE, else libepsxmp.so beside the
// library that holds this code.
std::filesystem::path DefaultModulePath();

void OpenScanner(const char* modulePath, EpsxmpScanner& scanner) noexcept;

// One source of a scan: a path to open, named in messages as name.
struct Source {
  std::filesystem::path path;
  std::string name;
};

void Scan(EpsxmpScanner& scanner, const Source& source, const EpsxmpScanOptions& options,
          const ScanControl& control, EpsxmpScanResult& result) noexcept;

// Opens the source for a cursor and starts its scan's thread; a failure ends the cursor at
// once, its result saying why.
std::int32_t StartCursor(EpsxmpScanner& scanner, const Source& source, EpsxmpScanCursor& cursor) noexcept;
// The next packet, or null once the scan has ended.
const EpsxmpPacket* NextPacket(EpsxmpScanCursor& cursor) noexcept;
// Stops the scan if it has not ended and waits for its thread.
void FinishCursor(EpsxmpScanCursor& cursor) noexcept;
// Stops every cursor, waits for the scans under way; the scanner can then be released.
void CloseScanner(EpsxmpScanner& scanner) noexcept;

// A descriptor's file and a memory buffer become paths that FileSource can open: the
// descriptor through /proc/self/fd, the bytes through an anonymous in-memory file. On failure
// result holds the error and the source is empty.
class DescriptorPath {
 public:
  DescriptorPath(int fd, EpsxmpScanResult& result) noexcept;
  [[nodiscard]] bool ready() const noexcept { return ready_; }
  [[nodiscard]] std::filesystem::path path() const;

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
  [[nodiscard]] bool ready() const noexcept { return fd_ >= 0; }
  [[nodiscard]] std::filesystem::path path() const;

 private:
  int fd_ = -1;
};

// Fills result's error fields: code, reason and the message "FILE: reason".
void Fail(EpsxmpScanResult& result, std::int32_t code, const std::string& reason);

}  // namespace epsxmp::scanner
