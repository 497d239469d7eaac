#include "scanner.hpp"

#include "refhost/bramble/bramble.h"
#include "refhost/cli/sha256.hpp"
#include "refhost/hostlib/file_stream.hpp"
#include "refhost/hostlib/file_type.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <optional>
#include <span>
#include <system_error>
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
  explicit InstanceLease(EpsxmpScanner& scanner) : scanner_(scanner) {
    {
      const std::lock_guard lock(scanner_.idleLock);
      if (!scanner_.idle.empty()) {
        instance_ = std::move(scanner_.idle.back());
        scanner_.idle.pop_back();
      }
    }
    if (!instance_) {
      instance_ = std::make_unique<refhost::Instance>(*scanner_.module);
    }
  }
  ~InstanceLease() {
    const std::lock_guard lock(scanner_.idleLock);
    scanner_.idle.push_back(std::move(instance_));
  }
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

constexpr std::size_t kDigestPiece = std::size_t{1} << 20;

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

// Turns the module's deliveries into packets: reads a range's bytes, digests them, and hands
// each packet to the caller's function or the cursor, or keeps it in the result (its bytes while
// they fit in the collection's limit, else its digest alone, read in pieces).
class Collector final : public refhost::PacketHandler {
 public:
  Collector(refhost::FileSource& source, const EpsxmpScanOptions& options, const ScanControl& control,
            EpsxmpScanResult& result)
      : source_(source), options_(options), control_(control), result_(result) {}

  void OnRange(const refhost::PacketRange& range) override {
    auto packet = std::make_unique<EpsxmpScanResult::Packet>();
    packet->view.index = ++delivered_;
    if (range.offset > source_.size() || range.length > source_.size() - range.offset) {
      throw ScanFailure{EPSXMP_SCAN_E_SCAN,
                        "the filter module delivered packet " + std::to_string(delivered_) + " at offset " +
                            std::to_string(range.offset) + ", length " + std::to_string(range.length) +
                            ", beyond the end of the file (" + std::to_string(source_.size()) + " bytes)"};
    }
    if (Keeps(range.length)) {
      ReadWhole(*packet, range.offset, range.length);
      std::string digest = Digest(packet->bytes);
      Deliver(std::move(packet), range.offset, range.length, digest);
    } else {
      std::string digest = DigestFromFile(range.offset, range.length);
      Deliver(std::move(packet), range.offset, range.length, digest);
    }
  }

  void OnProperties(const refhost::PacketProperties& delivered) override {
    auto packet = std::make_unique<EpsxmpScanResult::Packet>();
    packet->view.index = ++delivered_;
    // Every sub-stream of the scan is a view that the file stream made over the packet.
    const auto* view = reinterpret_cast<const refhost::StreamView*>(delivered.subStream);
    if (view == nullptr) {
      throw ScanFailure{EPSXMP_SCAN_E_SCAN, "the filter module delivered packet " +
                                                std::to_string(delivered_) + " without a sub-stream"};
    }
    // A packet over the service's size limit arrives cut to the limit: its bytes come from the
    // file, so that the digest and the bytes cover the whole packet.
    const bool cut = delivered.status == THISTLE_TOO_LARGE;
    if (delivered.status == THISTLE_NOT_READ || (!cut && delivered.bytes.size() != view->length)) {
      throw ScanFailure{EPSXMP_SCAN_E_READ,
                        "read error in the packet at offset " + std::to_string(view->start)};
    }
    std::string digest;
    if (!Keeps(view->length)) {
      digest = cut ? DigestFromFile(view->start, view->length) : Digest(delivered.bytes);
    } else if (cut) {
      ReadWhole(*packet, view->start, view->length);
    } else {
      packet->bytes.assign(delivered.bytes.begin(), delivered.bytes.end());
    }
    if (digest.empty()) {
      digest = Digest(packet->bytes);
    }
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
    Deliver(std::move(packet), view->start, view->length, digest);
  }

 private:
  // Whether a packet of length bytes comes with them: always when it is handed over, in a
  // collection while they fit in what the limit leaves.
  bool Keeps(std::uint64_t length) {
    if (options_.onPacket != nullptr || control_.cursor != nullptr) {
      return true;
    }
    if (length > control_.maxBytes - held_) {
      return false;
    }
    held_ += length;
    return true;
  }

  void ReadWhole(EpsxmpScanResult::Packet& packet, std::uint64_t offset, std::uint64_t length) {
    packet.bytes.resize(static_cast<std::size_t>(length));
    const std::optional<std::size_t> got = source_.ReadAt(offset, packet.bytes);
    if (!got || *got != packet.bytes.size()) {
      throw ScanFailure{EPSXMP_SCAN_E_READ, "read error in the packet at offset " + std::to_string(offset)};
    }
  }

  static std::string Digest(std::span<const std::uint8_t> bytes) {
    cli::Sha256 digest;
    digest.Update(bytes);
    return digest.HexDigest();
  }

  std::string DigestFromFile(std::uint64_t offset, std::uint64_t length) {
    std::vector<std::uint8_t> piece(static_cast<std::size_t>(std::min<std::uint64_t>(length, kDigestPiece)));
    cli::Sha256 digest;
    for (std::uint64_t done = 0; done < length;) {
      const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length - done, piece.size()));
      const std::span<std::uint8_t> into(piece.data(), want);
      const std::optional<std::size_t> got = source_.ReadAt(offset + done, into);
      if (!got || *got != want) {
        throw ScanFailure{EPSXMP_SCAN_E_READ, "read error in the packet at offset " + std::to_string(offset)};
      }
      digest.Update(into);
      done += want;
    }
    return digest.HexDigest();
  }

  void Deliver(std::unique_ptr<EpsxmpScanResult::Packet> packet, std::uint64_t offset, std::uint64_t length,
               const std::string& digest) {
    EpsxmpPacket& view = packet->view;
    view.offset = offset;
    view.length = length;
    const bool withheld = packet->bytes.empty() && length != 0;
    view.bytes = withheld ? nullptr : packet->bytes.data();
    view.propertyError = packet->propertyError.c_str();
    digest.copy(view.sha256, sizeof view.sha256 - 1);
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

  refhost::FileSource& source_;
  const EpsxmpScanOptions& options_;
  const ScanControl& control_;
  EpsxmpScanResult& result_;
  std::uint32_t delivered_ = 0;
  std::uint64_t held_ = 0;  // bytes of the collected packets
};

void ScanOpenFile(refhost::Instance& instance, refhost::FileStream& file, BufferLease& buffer,
                  const EpsxmpScanOptions& options, const ScanControl& control, EpsxmpScanResult& result) {
  refhost::FileSource& source = file.source();
  const refhost::FileType type = refhost::IdentifyFile(source);
  if (type.typeId == 0) {
    if (source.failed()) {
      throw ScanFailure{EPSXMP_SCAN_E_READ, source.failure()};
    }
    throw ScanFailure{EPSXMP_SCAN_E_NOT_EPS, type.refusal};
  }
  result.type = type.typeId;
  result.warning = type.warning;
  Collector collector(source, options, control, result);
  ModuleStream stream(*file.stream(), *control.stop, buffer);
  std::optional<ScanFailure> failure;
  try {
    const refhost::ScanOutcome outcome = instance.Scan(
        stream.stream(), type.typeId,
        options.mode == EPSXMP_SCAN_PROPERTIES ? refhost::Delivery::kProperties : refhost::Delivery::kRanges,
        collector);
    if (outcome.sectionResult != 0) {
      failure =
          ScanFailure{EPSXMP_SCAN_E_SCAN, "the filter module could not scan the file (VwStreamSection gave " +
                                              std::to_string(outcome.sectionResult) + ")"};
    }
  } catch (const ScanFailure& thrown) {
    failure = thrown;
  }
  // A failed read ends the module's input as if the file ended there, and a file changed while
  // it was read may be half old, half new: either way what was found is not the whole file.
  source.CheckUnchanged();
  if (source.failed()) {
    throw ScanFailure{EPSXMP_SCAN_E_READ, source.failure()};
  }
  if (failure) {
    throw ScanFailure{failure->code, failure->reason};
  }
  if (control.stop->load()) {
    throw ScanFailure{EPSXMP_SCAN_E_STOPPED, "stopped"};  // before the module's next read
  }
  if (refhost::ScanWasCut(file.source())) {
    result.warning = "scanned only up to 4 GiB (" + std::to_string(refhost::kScanLimit) +
                     " bytes): the module's offsets are 32-bit";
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
  std::unique_ptr<refhost::FileStream> file = refhost::FileStream::Open(source.path, &error);
  if (!file) {
    throw ScanFailure{EPSXMP_SCAN_E_OPEN, error};
  }
  return file;
}

void RunScan(EpsxmpScanner& scanner, refhost::FileStream& file, std::uint32_t kib,
             const EpsxmpScanOptions& options, const ScanControl& control, EpsxmpScanResult& result) {
  InstanceLease lease(scanner);
  BufferLease buffer(kib);
  ScanOpenFile(lease.instance(), file, buffer, options, control, result);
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

std::string SystemMessage(int code) { return std::system_category().message(code); }

}  // namespace

std::filesystem::path DefaultModulePath() {
  const char* fromEnvironment = std::getenv("EPSXMP_MODULE");
  if (fromEnvironment != nullptr && *fromEnvironment != '\0') {
    return fromEnvironment;
  }
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&DefaultModulePath), &info) == 0 || info.dli_fname == nullptr) {
    return "libepsxmp.so";
  }
  return std::filesystem::path(info.dli_fname).parent_path() / "libepsxmp.so";
}

void OpenScanner(const char* modulePath, EpsxmpScanner& scanner) noexcept {
  try {
    scanner.module = std::make_unique<refhost::Module>(
        modulePath != nullptr ? std::filesystem::path(modulePath) : DefaultModulePath());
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
    const Use use(scanner);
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

DescriptorPath::DescriptorPath(int fd, EpsxmpScanResult& result) noexcept : fd_(fd) {
  if (fd < 0 || fcntl(fd, F_GETFD) == -1) {
    Fail(result, EPSXMP_SCAN_E_OPEN, SystemMessage(EBADF));
    return;
  }
  ready_ = true;
}

std::filesystem::path DescriptorPath::path() const { return "/proc/self/fd/" + std::to_string(fd_); }

MemoryFile::MemoryFile(const void* bytes, std::size_t size, EpsxmpScanResult& result) noexcept
    : fd_(memfd_create("epsxmp-memory", MFD_CLOEXEC)) {
  if (fd_ < 0) {
    Fail(result, EPSXMP_SCAN_E_MEMORY, "cannot make an in-memory file: " + SystemMessage(errno));
    return;
  }
  const auto* from = static_cast<const std::uint8_t*>(bytes);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t wrote = write(fd_, from + done, size - done);
    if (wrote < 0 && errno == EINTR) {
      continue;
    }
    if (wrote <= 0) {
      Fail(result, EPSXMP_SCAN_E_MEMORY, "cannot fill an in-memory file: " + SystemMessage(errno));
      close(fd_);
      fd_ = -1;
      return;
    }
    done += static_cast<std::size_t>(wrote);
  }
}

MemoryFile::~MemoryFile() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

std::filesystem::path MemoryFile::path() const { return "/proc/self/fd/" + std::to_string(fd_); }

}  // namespace epsxmp::scanner
