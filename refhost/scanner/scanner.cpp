#include "scanner.hpp"

#include "refhost/bramble/bramble.h"
#include "refhost/cli/sha256.hpp"
#include "refhost/hostlib/file_stream.hpp"
#include "refhost/hostlib/file_type.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <new>
#include <optional>
#include <system_error>
#include <utility>

namespace epsxmp::scanner {

namespace {

constexpr std::uint32_t kDefaultBufferKib = 2;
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

class BufferLease {
 public:
  explicit BufferLease(std::uint32_t kib) { BufferOption::Process().Acquire(kib); }
  ~BufferLease() { BufferOption::Process().Release(); }
  BufferLease(const BufferLease&) = delete;
  BufferLease& operator=(const BufferLease&) = delete;
  BufferLease(BufferLease&&) = delete;
  BufferLease& operator=(BufferLease&&) = delete;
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

// Turns the module's deliveries into packets: reads a range's bytes, digests them, and either
// hands each packet to the caller's function or keeps it in the result.
class Collector final : public refhost::PacketHandler {
 public:
  Collector(refhost::FileSource& source, const EpsxmpScanOptions& options, EpsxmpScanResult& result)
      : source_(source), options_(options), result_(result) {}

  void OnRange(const refhost::PacketRange& range) override {
    auto packet = std::make_unique<EpsxmpScanResult::Packet>();
    packet->view.index = ++delivered_;
    if (range.offset > source_.size() || range.length > source_.size() - range.offset) {
      throw ScanFailure{EPSXMP_SCAN_E_SCAN,
                        "the filter module delivered packet " + std::to_string(delivered_) + " at offset " +
                            std::to_string(range.offset) + ", length " + std::to_string(range.length) +
                            ", beyond the end of the file (" + std::to_string(source_.size()) + " bytes)"};
    }
    packet->bytes.resize(static_cast<std::size_t>(range.length));
    const std::optional<std::size_t> got = source_.ReadAt(range.offset, packet->bytes);
    if (!got || *got != packet->bytes.size()) {
      throw ScanFailure{EPSXMP_SCAN_E_READ,
                        "read error in the packet at offset " + std::to_string(range.offset)};
    }
    Deliver(std::move(packet), range.offset);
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
    if (cut) {
      packet->bytes.resize(static_cast<std::size_t>(view->length));
      const std::optional<std::size_t> got = source_.ReadAt(view->start, packet->bytes);
      if (!got || *got != packet->bytes.size()) {
        throw ScanFailure{EPSXMP_SCAN_E_READ,
                          "read error in the packet at offset " + std::to_string(view->start)};
      }
    } else {
      packet->bytes.assign(delivered.bytes.begin(), delivered.bytes.end());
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
    Deliver(std::move(packet), view->start);
  }

 private:
  void Deliver(std::unique_ptr<EpsxmpScanResult::Packet> packet, std::uint64_t offset) {
    EpsxmpPacket& view = packet->view;
    view.offset = offset;
    view.length = packet->bytes.size();
    view.bytes = packet->bytes.data();
    view.propertyError = packet->propertyError.c_str();
    cli::Sha256 digest;
    digest.Update(packet->bytes);
    const std::string hex = digest.HexDigest();
    hex.copy(view.sha256, sizeof view.sha256 - 1);
    view.sha256[sizeof view.sha256 - 1] = '\0';
    if (options_.onPacket == nullptr) {
      result_.packets.push_back(std::move(packet));
    } else if (options_.onPacket(options_.context, &view) != 0) {
      throw ScanFailure{EPSXMP_SCAN_E_STOPPED, "stopped at packet " + std::to_string(view.index)};
    }
  }

  refhost::FileSource& source_;
  const EpsxmpScanOptions& options_;
  EpsxmpScanResult& result_;
  std::uint32_t delivered_ = 0;
};

void ScanOpenFile(refhost::Instance& instance, refhost::FileStream& file, const EpsxmpScanOptions& options,
                  EpsxmpScanResult& result) {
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
  Collector collector(source, options, result);
  std::optional<ScanFailure> failure;
  try {
    const refhost::ScanOutcome outcome = instance.Scan(
        *file.stream(), type.typeId,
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
  if (refhost::ScanWasCut(file.source())) {
    result.warning = "scanned only up to 4 GiB (" + std::to_string(refhost::kScanLimit) +
                     " bytes): the module's offsets are 32-bit";
  }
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
          EpsxmpScanResult& result) noexcept {
  try {
    result.file = source.name;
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
    std::string error;
    const std::unique_ptr<refhost::FileStream> file = refhost::FileStream::Open(source.path, &error);
    if (!file) {
      throw ScanFailure{EPSXMP_SCAN_E_OPEN, error};
    }
    InstanceLease lease(scanner);
    const BufferLease buffer(kib);
    ScanOpenFile(lease.instance(), *file, options, result);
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
