#include "scanner.hpp"

#include "refhost/bramble/bramble.h"
#include "refhost/hostlib/file_driver.hpp"
#include "refhost/hostlib/file_stream.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

namespace epsxmp::scanner {

namespace {

constexpr std::uint32_t kDefaultBufferKib = BRAMBLE_DEFAULT_BUFFER_KIB;
constexpr std::uint32_t kLargestBufferKib = 1048576;

// A failure of one file, thrown from the packet handler or the scan and turned into the
// result's code and reason.
struct ScanFailure {
  std::int32_t code;
  std::string reason;
};

// Option 112 is served process-wide by bramble, and the module reads it when a scan starts.
// Scans that want the size in force run together; one that wants another size waits until
// none is running, then changes it.
class BufferOption {
 public:
  static BufferOption& Process() {
    static BufferOption option;
    return option;
  }

  void Acquire(std::uint32_t kib) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return active_ == 0 || kib_ == kib; });
    if (kib_ != kib) {
      BrambleSetBufferKib(kib);
      kib_ = kib;
    }
    ++active_;
  }

  void Release() {
    const std::lock_guard lock(mutex_);
    if (--active_ == 0) {
      changed_.notify_all();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint32_t kib_ = 0;  // none set yet
  int active_ = 0;
};

// Held from before the scan starts until the module has read the size: its first read of the
// file comes after (it sizes its reader, then fills it), so the lease ends there or with the scan.
class BufferLease {
 public:
  explicit BufferLease(std::uint32_t kib) { BufferOption::Process().Acquire(kib); }
  ~BufferLease() { Release(); }
  void Release() {
    if (held_) {
      held_ = false;
      BufferOption::Process().Release();
    }
  }
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;
  BufferLease(BufferLease&&) = delete;
  BufferLease& operator=(BufferLease&&) = delete;

 private:
  bool held_ = true;
};

// The file's stream as the module reads it: every operation goes to the file's own stream, but
// once the scan is told to stop a read gives no data, as at the end of the input, so a stopped
// scan reads no further; and the first read ends the buffer lease.
class ModuleStream {
 public:
  ModuleStream(HostStream& inner, const std::atomic<bool>& stop, BufferLease& buffer) noexcept
      : record_{Ops(), this}, inner_(inner), stop_(stop), buffer_(buffer) {
    if (inner.Seek64 == nullptr) {
      record_.ops.Seek64 = nullptr;
    }
    if (inner.Tell64 == nullptr) {
      record_.ops.Tell64 = nullptr;
    }
  }
  [[nodiscard]] HostStream& stream() noexcept { return record_.ops; }

 private:
  struct Record {
    HostStream ops;  // first: the module calls through it
    ModuleStream* self;
  };
  static_assert(std::is_standard_layout_v<Record> && offsetof(Record, ops) == 0);

  static HostStream Ops() noexcept {
    HostStream ops{};
    ops.Close = [](HostStream* s) noexcept { return Inner(s).Close(&Inner(s)); };
    ops.Read = [](HostStream* s, void* buffer, std::uint32_t size, std::uint32_t* count) noexcept {
      ModuleStream& self = Self(s);
      try {
        self.buffer_.Release();
      } catch (...) {  // a mutex that cannot be locked: the lease ends with the scan
      }
      if (self.stop_.load(std::memory_order_relaxed)) {
        if (count != nullptr) {
          *count = 0;
        }
        return std::int32_t{0};
      }
      return self.inner_.Read(&self.inner_, buffer, size, count);
    };
    ops.Seek = [](HostStream* s, std::int32_t mode, std::int32_t offset) noexcept {
      return Inner(s).Seek(&Inner(s), mode, offset);
    };
    ops.Tell = [](HostStream* s, std::uint32_t* position) noexcept {
      return Inner(s).Tell(&Inner(s), position);
    };
    ops.GetInfo = [](HostStream* s, std::int32_t code, void* arg) noexcept {
      return Inner(s).GetInfo(&Inner(s), code, arg);
    };
    ops.OpenSubStream = [](HostStream** out, std::int32_t kind, SubStreamRange* range,
                           std::int32_t flag) noexcept {
      if (range == nullptr || range->parent == nullptr) {
        return std::int32_t{1};
      }
      SubStreamRange over = *range;
      over.parent = &Inner(range->parent);
      return over.parent->OpenSubStream(out, kind, &over, flag);
    };
    ops.Seek64 = [](HostStream* s, std::int32_t mode, std::int64_t offset) noexcept {
      return Inner(s).Seek64 != nullptr ? Inner(s).Seek64(&Inner(s), mode, offset) : std::int32_t{1};
    };
    ops.Tell64 = [](HostStream* s, std::uint64_t* position) noexcept {
      return Inner(s).Tell64 != nullptr ? Inner(s).Tell64(&Inner(s), position) : std::int32_t{1};
    };
    return ops;
  }
  static ModuleStream& Self(HostStream* stream) noexcept { return *reinterpret_cast<Record*>(stream)->self; }
  static HostStream& Inner(HostStream* stream) noexcept { return Self(stream).inner_; }

  Record record_;
  HostStream& inner_;
  const std::atomic<bool>& stop_;
  BufferLease& buffer_;
};

// An instance of the scanner's pool for the duration of one scan; a new one when all are lent.
class InstanceLease {
 public:
  explicit InstanceLease(EpsxmpScanner& scanner) : scanner_(scanner), instance_(BorrowInstance(scanner)) {}
  ~InstanceLease() { ReturnInstance(scanner_, std::move(instance_)); }
  InstanceLease(const InstanceLease&) = delete;
  InstanceLease& operator=(const InstanceLease&) = delete;
  InstanceLease(InstanceLease&&) = delete;
  InstanceLease& operator=(InstanceLease&&) = delete;

  [[nodiscard]] refhost::Instance& instance() noexcept { return *instance_; }

 private:
  EpsxmpScanner& scanner_;
  std::unique_ptr<refhost::Instance> instance_;
};

std::uint32_t PropertyStatus(std::int32_t thistleStatus) {
  switch (thistleStatus) {
    case THISTLE_PARSED:
      return EPSXMP_PROPERTIES_PARSED;
    case THISTLE_NOT_XMP:
      return EPSXMP_PROPERTIES_NOT_XMP;
    case THISTLE_TOO_LARGE:
    case THISTLE_TOO_DEEP:
    case THISTLE_TOO_MANY_PROPERTIES:
    case THISTLE_TOO_MANY_NAMESPACES:
      return EPSXMP_PROPERTIES_REFUSED;
    default:
      return EPSXMP_PROPERTIES_NO_PARSER;
  }
}

// Hands a packet to the cursor's caller and waits until the caller is done with it (its next
// EpsxmpScanNext), so that one packet at a time is held. False when the scan is to stop: the
// packet then stays with the cursor until the caller's next call.
bool HandOver(EpsxmpScanCursor& cursor, std::unique_ptr<EpsxmpScanResult::Packet> packet) {
  std::unique_lock lock(cursor.lock);
  cursor.changed.wait(lock, [&] { return !cursor.lent || cursor.stop.load(); });
  if (cursor.stop.load()) {
    return false;
  }
  cursor.lent = std::move(packet);
  cursor.changed.notify_all();
  cursor.changed.wait(lock, [&] { return !cursor.lent || cursor.stop.load(); });
  return !cursor.stop.load();
}

// The scanning library's sink of the driver: hands each packet to the caller's function or the
// cursor, or keeps it in the result (its bytes while they fit in the collection's limit, else
// its digest alone), and turns a failure of the file into the result's code and reason.
class Collector final : public refhost::FileSink {
 public:
  Collector(const EpsxmpScanOptions& options, const ScanControl& control, EpsxmpScanResult& result)
      : options_(options), control_(control), result_(result) {}

  void Identified(const refhost::FileFacts& file) override {
    result_.type = file.typeId;
    result_.warning = file.warning;
  }

  // Every packet is read and digested; its bytes come with it while Keeps allows.
  refhost::BytesWanted Wants(const refhost::PacketPlace& place) override {
    return Keeps(place.range.length) ? refhost::BytesWanted::kHeld : refhost::BytesWanted::kStreamed;
  }

  void Packet(const refhost::FileFacts& /*file*/, const refhost::PacketFacts& found,
              const refhost::PacketBytes& bytes) override {
    Deliver(Made(found, bytes), found);
  }

  void Properties(const refhost::FileFacts& /*file*/, const refhost::PacketFacts& found,
                  const refhost::PacketProperties& delivered, const refhost::PacketBytes& bytes) override {
    std::unique_ptr<EpsxmpScanResult::Packet> packet = Made(found, bytes);
    packet->view.propertyStatus = PropertyStatus(delivered.status);
    if (delivered.status != THISTLE_PARSED) {
      packet->propertyError = delivered.message;
    }
    packet->text.reserve(delivered.properties.size() * 3);
    for (const ThistleProperty& property : delivered.properties) {
      packet->text.emplace_back(property.schema);
      packet->text.emplace_back(property.path);
      packet->text.emplace_back(property.value);
    }
    for (std::size_t i = 0; i < packet->text.size(); i += 3) {
      packet->properties.push_back(
          EpsxmpProperty{packet->text[i].c_str(), packet->text[i + 1].c_str(), packet->text[i + 2].c_str()});
    }
    packet->view.properties = packet->properties.data();
    packet->view.propertyCount = packet->properties.size();
    Deliver(std::move(packet), found);
  }

  // A scan cut at 4 GiB found what it found: the result says so in its warning.
  void ScanCut(const refhost::FileFacts& file, std::string_view message) override {
    CheckStopped();
    result_.warning = message;
    result_.scannedBytes = file.scannedBytes.value_or(0);
  }

  void FileScanned(const refhost::FileFacts& /*file*/, std::uint32_t /*packets*/) override { CheckStopped(); }

  void FileFailed(const refhost::FileFacts& /*file*/, refhost::FailureKind kind, std::string_view reason,
                  bool /*identified*/, std::uint32_t /*packetsKept*/) override {
    failure_ = ScanFailure{Code(kind), std::string(reason)};
  }

  // Why the file failed, once the driver has ended.
  [[nodiscard]] const std::optional<ScanFailure>& failure() const noexcept { return failure_; }

 private:
  static std::int32_t Code(refhost::FailureKind kind) {
    switch (kind) {
      case refhost::FailureKind::kRefused:
        return EPSXMP_SCAN_E_NOT_EPS;
      case refhost::FailureKind::kRead:
        return EPSXMP_SCAN_E_READ;
      case refhost::FailureKind::kScan:
        break;
    }
    return EPSXMP_SCAN_E_SCAN;
  }

  // A stop asked for while the module ran, before its next read, ends the scan as stopped.
  void CheckStopped() const {
    if (control_.stop->load()) {
      throw ScanFailure{EPSXMP_SCAN_E_STOPPED, "stopped"};
    }
  }

  // Whether a packet of length bytes comes with them: always when it is handed over, in a
  // collection while they fit in what the limit leaves.
  bool Keeps(std::uint64_t length) {
    if (options_.onPacket != nullptr || control_.cursor != nullptr) {
      return true;
    }
    if (control_.withoutBytes) {
      return false;
    }
    if (length > control_.maxBytes - held_) {
      return false;
    }
    held_ += length;
    return true;
  }

  static std::unique_ptr<EpsxmpScanResult::Packet> Made(const refhost::PacketFacts& found,
                                                        const refhost::PacketBytes& bytes) {
    auto packet = std::make_unique<EpsxmpScanResult::Packet>();
    packet->view.index = found.index;
    if (const std::optional<std::span<const std::uint8_t>> whole = bytes.InMemory()) {
      packet->bytes.assign(whole->begin(), whole->end());
    }
    return packet;
  }

  void Deliver(std::unique_ptr<EpsxmpScanResult::Packet> packet, const refhost::PacketFacts& found) {
    EpsxmpPacket& view = packet->view;
    view.offset = found.range.offset;
    view.length = found.range.length;
    const bool withheld = packet->bytes.empty() && found.range.length != 0 && !control_.withoutBytes;
    view.bytes = withheld || control_.withoutBytes ? nullptr : packet->bytes.data();
    view.propertyError = packet->propertyError.c_str();
    view.noBeginLine = found.beginLine ? 0 : 1;
    found.sha256.copy(view.sha256, sizeof view.sha256 - 1);
    view.sha256[sizeof view.sha256 - 1] = '\0';
    if (control_.cursor != nullptr) {
      if (!HandOver(*control_.cursor, std::move(packet))) {
        throw ScanFailure{EPSXMP_SCAN_E_STOPPED, "stopped"};
      }
    } else if (options_.onPacket == nullptr) {
      result_.withheld += withheld ? 1 : 0;
      result_.packets.push_back(std::move(packet));
    } else if (options_.onPacket(options_.context, &view) != 0) {
      control_.stop->store(true);
      throw ScanFailure{EPSXMP_SCAN_E_STOPPED, "stopped at packet " + std::to_string(view.index)};
    }
  }

  const EpsxmpScanOptions& options_;
  const ScanControl& control_;
  EpsxmpScanResult& result_;
  std::uint64_t held_ = 0;  // bytes of the collected packets
  std::optional<ScanFailure> failure_;
};

void ScanOpenFile(refhost::Instance& instance, refhost::FileStream& file, BufferLease& buffer,
                  const EpsxmpScanOptions& options, const ScanControl& control, EpsxmpScanResult& result) {
  Collector collector(options, control, result);
  ModuleStream stream(*file.stream(), *control.stop, buffer);
  const refhost::DriveRequest request{
      result.file,
      options.mode == EPSXMP_SCAN_PROPERTIES ? refhost::Delivery::kProperties : refhost::Delivery::kRanges,
      false, &stream.stream(),
      // A packet's bytes are kept in memory: what the result holds is bounded by the caller.
      UINT64_MAX};
  refhost::DriveFile(instance, file, request, collector);
  if (const std::optional<ScanFailure>& failure = collector.failure()) {
    throw ScanFailure{failure->code, failure->reason};
  }
}

// The options checked and the buffer size they ask for.
std::uint32_t CheckedBufferKib(const EpsxmpScanner& scanner, const EpsxmpScanOptions& options) {
  if (options.mode != EPSXMP_SCAN_RANGES && options.mode != EPSXMP_SCAN_PROPERTIES) {
    throw ScanFailure{EPSXMP_SCAN_E_ARGUMENT, "unknown mode " + std::to_string(options.mode)};
  }
  const std::uint32_t kib = options.bufferKib == 0 ? kDefaultBufferKib : options.bufferKib;
  if (kib > kLargestBufferKib) {
    throw ScanFailure{EPSXMP_SCAN_E_ARGUMENT,
                      "a buffer of " + std::to_string(kib) + " KiB is beyond the largest, 1048576 KiB"};
  }
  if (!scanner.module) {
    throw ScanFailure{EPSXMP_SCAN_E_MODULE, scanner.message};
  }
  return kib;
}

std::unique_ptr<refhost::FileStream> OpenSource(const Source& source) {
  std::string error;
  std::unique_ptr<refhost::FileStream> file = source.open(&error);
  if (!file) {
    throw ScanFailure{EPSXMP_SCAN_E_OPEN, error};
  }
  return file;
}

void RunScan(EpsxmpScanner& scanner, refhost::FileStream& file, std::uint32_t kib,
             const EpsxmpScanOptions& options, const ScanControl& control, EpsxmpScanResult& result) {
  std::optional<InstanceLease> lease;
  if (control.instance == nullptr) {
    lease.emplace(scanner);
  }
  BufferLease buffer(kib);
  ScanOpenFile(lease ? lease->instance() : *control.instance, file, buffer, options, control, result);
}

// Runs body, turning what it throws into the result's code and reason.
template <typename Body>
void Catching(EpsxmpScanResult& result, Body body) noexcept {
  try {
    body();
  } catch (const ScanFailure& failure) {
    Fail(result, failure.code, failure.reason);
  } catch (const std::bad_alloc&) {
    Fail(result, EPSXMP_SCAN_E_MEMORY, "out of memory");
  } catch (const refhost::HostError& failure) {
    Fail(result, EPSXMP_SCAN_E_MODULE, failure.what());
  } catch (const std::exception& failure) {
    Fail(result, EPSXMP_SCAN_E_SCAN, failure.what());
  }
}

// A scan under way on the scanner, counted so that a close waits for it; refused once the
// scanner is closing.
void BeginUse(EpsxmpScanner& scanner, EpsxmpScanCursor* cursor) {
  const std::lock_guard lock(scanner.useLock);
  if (scanner.closing) {
    throw ScanFailure{EPSXMP_SCAN_E_ARGUMENT, "the scanner is closed"};
  }
  if (cursor != nullptr) {
    scanner.cursors.push_back(cursor);
  }
  ++scanner.running;
}

// After this the scanner may be gone: the caller touches it no more.
void EndUse(EpsxmpScanner& scanner, EpsxmpScanCursor* cursor) noexcept {
  const std::lock_guard lock(scanner.useLock);
  if (cursor != nullptr) {
    std::erase(scanner.cursors, cursor);
  }
  if (--scanner.running == 0) {
    scanner.scansEnded.notify_all();
  }
}

class Use {
 public:
  explicit Use(EpsxmpScanner& scanner) : scanner_(scanner) { BeginUse(scanner_, nullptr); }
  ~Use() { EndUse(scanner_, nullptr); }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;
  Use(Use&&) = delete;
  Use& operator=(Use&&) = delete;

 private:
  EpsxmpScanner& scanner_;
};

void RequestStop(EpsxmpScanCursor& cursor, const char* reason) {
  const std::lock_guard lock(cursor.lock);
  if (!cursor.stop.load()) {
    cursor.stopReason = reason;
    cursor.stop.store(true);
  }
  cursor.changed.notify_all();
}

void RunCursor(EpsxmpScanCursor& cursor, std::uint32_t kib) noexcept {
  EpsxmpScanResult& result = *cursor.result;
  const ScanControl control{UINT64_MAX, &cursor.stop, &cursor};
  Catching(result, [&] { RunScan(*cursor.scanner, *cursor.file, kib, cursor.options, control, result); });
  cursor.file.reset();
  cursor.memory.reset();
  {
    const std::lock_guard lock(cursor.lock);
    if (cursor.stop.load() && (result.code == EPSXMP_SCAN_OK || result.code == EPSXMP_SCAN_E_STOPPED)) {
      Fail(result, EPSXMP_SCAN_E_STOPPED, cursor.stopReason);
    }
    cursor.ended = true;
    cursor.changed.notify_all();
  }
  EndUse(*cursor.scanner, &cursor);
}

}  // namespace

void OpenScanner(const char* modulePath, EpsxmpScanner& scanner) noexcept {
  try {
    std::optional<std::filesystem::path> path =
        modulePath != nullptr ? PathFromUtf8(modulePath) : DefaultModulePath();
    if (!path) {
      scanner.message = std::string(modulePath) + ": the path is not UTF-8";
      return;
    }
    scanner.module = std::make_unique<refhost::Module>(*path);
  } catch (const std::bad_alloc&) {
    scanner.message = "out of memory";
  } catch (const std::exception& failure) {
    scanner.message = failure.what();
  }
}

void Fail(EpsxmpScanResult& result, std::int32_t code, const std::string& reason) {
  result.code = code;
  result.reason = reason;
  result.message = result.file + ": " + reason;
}

void Scan(EpsxmpScanner& scanner, const Source& source, const EpsxmpScanOptions& options,
          const ScanControl& control, EpsxmpScanResult& result) noexcept {
  Catching(result, [&] {
    result.file = source.name;
    std::optional<Use> use;
    if (!control.counted) {
      use.emplace(scanner);
    }
    const std::uint32_t kib = CheckedBufferKib(scanner, options);
    const std::unique_ptr<refhost::FileStream> file = OpenSource(source);
    std::atomic<bool> stop{false};
    ScanControl chosen = control;
    if (chosen.stop == nullptr) {
      chosen.stop = &stop;
    }
    RunScan(scanner, *file, kib, options, chosen, result);
  });
}

std::int32_t StartCursor(EpsxmpScanner& scanner, const Source& source, EpsxmpScanCursor& cursor) noexcept {
  EpsxmpScanResult& result = *cursor.result;
  bool begun = false;
  bool started = false;
  Catching(result, [&] {
    result.file = source.name;
    cursor.scanner = &scanner;
    if (cursor.options.onPacket != nullptr) {
      throw ScanFailure{EPSXMP_SCAN_E_ARGUMENT,
                        "a cursor hands out the packets itself: onPacket must be NULL"};
    }
    BeginUse(scanner, &cursor);
    begun = true;
    const std::uint32_t kib = CheckedBufferKib(scanner, cursor.options);
    cursor.file = OpenSource(source);
    cursor.scan = std::thread([&cursor, kib] { RunCursor(cursor, kib); });
    started = true;
  });
  if (started) {
    return EPSXMP_SCAN_OK;  // the result is the thread's from here on
  }
  cursor.file.reset();
  cursor.memory.reset();
  cursor.ended = true;
  if (begun) {
    EndUse(scanner, &cursor);
  }
  return result.code;
}

const EpsxmpPacket* NextPacket(EpsxmpScanCursor& cursor) noexcept {
  std::unique_ptr<EpsxmpScanResult::Packet> done;  // released once the lock is
  std::unique_lock lock(cursor.lock);
  if (cursor.handedOut) {
    done = std::move(cursor.lent);
    cursor.handedOut = false;
    cursor.changed.notify_all();
  }
  cursor.changed.wait(lock, [&] { return cursor.lent != nullptr || cursor.ended; });
  cursor.handedOut = cursor.lent != nullptr;
  return cursor.lent ? &cursor.lent->view : nullptr;
}

void FinishCursor(EpsxmpScanCursor& cursor) noexcept {
  try {
    RequestStop(cursor, "stopped: the cursor was finished before the scan ended");  // no change once ended
  } catch (...) {  // a mutex that cannot be locked: the scan runs to its end
  }
  if (cursor.scan.joinable()) {
    cursor.scan.join();
  }
  cursor.lent.reset();
}

void CloseScanner(EpsxmpScanner& scanner) noexcept {
  std::unique_lock lock(scanner.useLock);
  scanner.closing = true;
  for (EpsxmpScanCursor* cursor : scanner.cursors) {
    RequestStop(*cursor, "stopped: the scanner was closed");
  }
  scanner.scansEnded.wait(lock, [&] { return scanner.running == 0; });
}

void ScanPath(EpsxmpScanner& scanner, const char* path, const EpsxmpScanOptions& options,
              const ScanControl& control, EpsxmpScanResult& result) noexcept {
  Catching(result, [&] {
    if (path == nullptr) {
      throw ScanFailure{EPSXMP_SCAN_E_ARGUMENT, "no path"};
    }
    result.file = path;
    std::optional<std::filesystem::path> named = PathFromUtf8(path);
    if (!named) {
      throw ScanFailure{EPSXMP_SCAN_E_ARGUMENT, "the path is not UTF-8"};
    }
    Scan(scanner, PathSource(std::move(*named), path), options, control, result);
  });
}

std::unique_ptr<refhost::Instance> BorrowInstance(EpsxmpScanner& scanner) {
  {
    const std::lock_guard lock(scanner.idleLock);
    if (!scanner.idle.empty()) {
      std::unique_ptr<refhost::Instance> instance = std::move(scanner.idle.back());
      scanner.idle.pop_back();
      return instance;
    }
  }
  return std::make_unique<refhost::Instance>(*scanner.module);
}

void ReturnInstance(EpsxmpScanner& scanner, std::unique_ptr<refhost::Instance> instance) noexcept {
  try {
    const std::lock_guard lock(scanner.idleLock);
    scanner.idle.push_back(std::move(instance));
  } catch (...) {  // no room in the pool: the instance goes
  }
}

bool BeginBatch(EpsxmpScanner& scanner) noexcept {
  try {
    BeginUse(scanner, nullptr);
    return true;
  } catch (...) {
    return false;
  }
}

void EndBatch(EpsxmpScanner& scanner) noexcept { EndUse(scanner, nullptr); }

Source PathSource(std::filesystem::path path, std::string name) {
  return {[path = std::move(path)](std::string* error) { return refhost::FileStream::Open(path, error); },
          std::move(name)};
}

}  // namespace epsxmp::scanner
