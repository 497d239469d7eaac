// EpsxmpScanMany: many paths in one call, each scanned by ScanPath as a scan alone scans it, on
// threads of the call's own, and its result taken into the batch's columns in the order of the
// paths as soon as the files before it are in.
#include "scanner.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace epsxmp::scanner {

namespace {

constexpr std::size_t kDigestDigits = 64;
constexpr std::uint32_t kLargestBufferKib = 1048576;

// The packets' bytes the table may still take, in the order of the paths.
struct ByteBudget {
  std::uint64_t limit = UINT64_MAX;
  std::atomic<std::uint64_t> held{0};  // by the files taken into the table

  [[nodiscard]] std::uint64_t Left() const noexcept { return limit - held.load(); }
};

// A file's scan as a thread hands it to the table.
struct Slot {
  std::unique_ptr<EpsxmpScanResult> result;  // null when memory ran out before the scan
  std::uint64_t bound = 0;                   // the maxBytes it was scanned with
  bool ready = false;
};

std::uint64_t AddText(EpsxmpBatch& batch, std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  const std::uint64_t at = batch.text.size();
  batch.text.append(text);
  batch.text.push_back('\0');
  return at;
}

class BatchRun {
 public:
  BatchRun(EpsxmpScanner& scanner, std::span<const char* const> paths, const EpsxmpBatchOptions& options,
           EpsxmpBatch& batch)
      : scanner_(scanner),
        paths_(paths),
        scanOptions_{options.mode, options.bufferKib, nullptr, nullptr},
        withoutBytes_((options.flags & EPSXMP_BATCH_NO_BYTES) != 0),
        batch_(batch),
        slots_(paths.size()) {
    budget_.limit = withoutBytes_ ? UINT64_MAX : options.maxBytes;
  }

  // Scans on threads threads (the calling thread taking the files into the table), or on the
  // calling thread alone when one is asked or none can be made.
  void Run(unsigned threads) {
    std::vector<std::thread> workers;
    if (threads > 1) {
      try {
        for (unsigned i = 0; i < threads; ++i) {
          workers.emplace_back([this] { Work(); });
        }
      } catch (const std::system_error&) {  // as many as the system gave
      }
    }
    const Joined joined{*this, workers};
    for (std::size_t i = 0; i < paths_.size(); ++i) {
      if (workers.empty()) {
        ScanInto(i);
      }
      Take(i, Await(i));
    }
  }

 private:
  // Stops the threads from taking further files and waits for them, however the table ends.
  struct Joined {
    BatchRun& run;
    std::vector<std::thread>& workers;
    Joined(BatchRun& r, std::vector<std::thread>& w) : run(r), workers(w) {}
    ~Joined() {
      run.next_.store(run.paths_.size());
      for (std::thread& worker : workers) {
        worker.join();
      }
    }
    Joined(const Joined&) = delete;
    Joined& operator=(const Joined&) = delete;
    Joined(Joined&&) = delete;
    Joined& operator=(Joined&&) = delete;
  };

  void Work() noexcept {
    std::size_t i = next_.fetch_add(1);
    while (i < paths_.size()) {
      ScanInto(i);
      i = next_.fetch_add(1);
    }
  }

  // The file scanned holding at most what the files already in the table left: as much as or
  // more than it will be given, so the table can keep or drop its bytes without a second read
  // unless the scan withheld some.
  void ScanInto(std::size_t i) noexcept {
    Slot scanned;
    scanned.bound = budget_.Left();
    scanned.result.reset(new (std::nothrow) EpsxmpScanResult);
    if (scanned.result) {
      ScanOne(i, scanned.bound, *scanned.result);
    }
    const std::lock_guard lock(lock_);
    slots_[i].result = std::move(scanned.result);
    slots_[i].bound = scanned.bound;
    slots_[i].ready = true;
    ready_.notify_one();
  }

  void ScanOne(std::size_t i, std::uint64_t bound, EpsxmpScanResult& result) const noexcept {
    ScanControl control;
    control.maxBytes = bound;
    control.withoutBytes = withoutBytes_;
    ScanPath(scanner_, paths_[i], scanOptions_, control, result);
  }

  Slot Await(std::size_t i) {
    std::unique_lock lock(lock_);
    ready_.wait(lock, [&] { return slots_[i].ready; });
    return std::move(slots_[i]);
  }

  // The file's rows into the table, its packets keeping their bytes while they fit in what the
  // files before left; a file whose scan withheld packets under a larger bound than that is
  // scanned again with it, so that it keeps exactly what a scan with that bound keeps.
  void Take(std::size_t i, Slot scanned) {
    const std::uint64_t left = budget_.Left();
    if (!scanned.result) {
      scanned.result = std::make_unique<EpsxmpScanResult>();
      scanned.result->file = paths_[i] != nullptr ? paths_[i] : "";
      Fail(*scanned.result, EPSXMP_SCAN_E_MEMORY, "out of memory");
    } else if (scanned.result->withheld != 0 && scanned.bound != left) {
      scanned.result = std::make_unique<EpsxmpScanResult>();
      ScanOne(i, left, *scanned.result);
    }
    const EpsxmpScanResult& result = *scanned.result;
    EpsxmpBatch& batch = batch_;
    batch.fileCode.push_back(result.code);
    batch.type.push_back(result.type);
    batch.scannedBytes.push_back(result.scannedBytes);
    batch.reason.push_back(AddText(batch, result.reason));
    batch.warning.push_back(AddText(batch, result.warning));
    std::uint64_t held = 0;
    if (result.packets.empty()) {
      AddRow(i, nullptr, false);
    }
    for (const std::unique_ptr<EpsxmpScanResult::Packet>& packet : result.packets) {
      const EpsxmpPacket& view = packet->view;
      const bool hasBytes = view.bytes != nullptr && !withoutBytes_;
      const bool keeps = hasBytes && view.length <= left - held;
      held += keeps ? view.length : 0;
      AddRow(i, packet.get(), keeps);
    }
    batch.fileRows.push_back(batch.file.size());
    budget_.held.store(budget_.held.load() + held);
  }

  void AddRow(std::size_t i, const EpsxmpScanResult::Packet* packet, bool keepsBytes) {
    EpsxmpBatch& batch = batch_;
    batch.file.push_back(i);
    if (packet == nullptr) {
      batch.packetIndex.push_back(0);
      batch.offset.push_back(0);
      batch.length.push_back(0);
      batch.sha256.append(kDigestDigits, '\0');
      batch.beginLine.push_back(0);
      batch.withheld.push_back(0);
      batch.propertyStatus.push_back(EPSXMP_PROPERTIES_NONE);
      batch.propertyError.push_back(0);
    } else {
      const EpsxmpPacket& view = packet->view;
      batch.packetIndex.push_back(view.index);
      batch.offset.push_back(view.offset);
      batch.length.push_back(view.length);
      batch.sha256.append(view.sha256, kDigestDigits);
      batch.beginLine.push_back(view.noBeginLine != 0 ? 0 : 1);
      batch.withheld.push_back(!withoutBytes_ && !keepsBytes && view.length != 0 ? 1 : 0);
      batch.propertyStatus.push_back(view.propertyStatus);
      batch.propertyError.push_back(AddText(batch, packet->propertyError));
      for (const EpsxmpProperty& property : packet->properties) {
        batch.schema.push_back(AddText(batch, property.schema));
        batch.path.push_back(AddText(batch, property.path));
        batch.value.push_back(AddText(batch, property.value));
      }
      if (keepsBytes) {
        batch.bytes.insert(batch.bytes.end(), view.bytes, view.bytes + view.length);
      }
    }
    batch.rowProperties.push_back(batch.schema.size());
    batch.packetBytes.push_back(batch.bytes.size());
  }

  EpsxmpScanner& scanner_;
  std::span<const char* const> paths_;
  const EpsxmpScanOptions scanOptions_;
  const bool withoutBytes_;
  EpsxmpBatch& batch_;
  ByteBudget budget_;
  std::atomic<std::size_t> next_{0};  // the next file a thread takes
  std::mutex lock_;
  std::condition_variable ready_;
  std::vector<Slot> slots_;
};

// Points the table at the columns.
void Publish(EpsxmpBatch& batch) noexcept {
  EpsxmpBatchTable& table = batch.table;
  table.fileCount = batch.fileCode.size();
  table.rowCount = batch.file.size();
  table.propertyCount = batch.schema.size();
  table.textSize = batch.text.size();
  table.bytesSize = batch.bytes.size();
  table.code = batch.fileCode.data();
  table.type = batch.type.data();
  table.scannedBytes = batch.scannedBytes.data();
  table.reason = batch.reason.data();
  table.warning = batch.warning.data();
  table.fileRows = batch.fileRows.data();
  table.file = batch.file.data();
  table.packetIndex = batch.packetIndex.data();
  table.offset = batch.offset.data();
  table.length = batch.length.data();
  table.sha256 = batch.sha256.data();
  table.beginLine = batch.beginLine.data();
  table.withheld = batch.withheld.data();
  table.propertyStatus = batch.propertyStatus.data();
  table.propertyError = batch.propertyError.data();
  table.rowProperties = batch.rowProperties.data();
  table.packetBytes = batch.packetBytes.data();
  table.schema = batch.schema.data();
  table.path = batch.path.data();
  table.value = batch.value.data();
  table.text = batch.text.data();
  table.bytes = batch.bytes.data();
}

// The batch emptied of what a failed run left in it, with the code and why.
void Refuse(EpsxmpBatch& batch, std::int32_t code, std::string_view message) noexcept {
  try {
    batch = EpsxmpBatch{};
    batch.message = message;
  } catch (...) {  // the message is lost, the code stays
  }
  batch.code = code;
}

}  // namespace

void RefuseBatch(EpsxmpBatch& batch, std::int32_t code, std::string_view message) noexcept {
  Refuse(batch, code, message);
  Publish(batch);
}

void ScanMany(EpsxmpScanner& scanner, std::span<const char* const> paths, const EpsxmpBatchOptions& options,
              EpsxmpBatch& batch) noexcept {
  if (options.mode != EPSXMP_SCAN_RANGES && options.mode != EPSXMP_SCAN_PROPERTIES) {
    RefuseBatch(batch, EPSXMP_SCAN_E_ARGUMENT, "unknown mode");
    return;
  }
  if (options.bufferKib > kLargestBufferKib) {
    RefuseBatch(batch, EPSXMP_SCAN_E_ARGUMENT, "a buffer beyond the largest, 1048576 KiB");
    return;
  }
  if (!BeginBatch(scanner)) {
    RefuseBatch(batch, EPSXMP_SCAN_E_ARGUMENT, "the scanner is closed");
    return;
  }
  try {
    unsigned threads = options.threads == 0 ? ProcessorsAvailable() : options.threads;
    threads = static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(paths.size(), 1)));
    BatchRun run(scanner, paths, options, batch);
    run.Run(threads);
  } catch (const std::bad_alloc&) {
    Refuse(batch, EPSXMP_SCAN_E_MEMORY, "out of memory");
  } catch (const std::exception& failure) {
    Refuse(batch, EPSXMP_SCAN_E_MEMORY, failure.what());
  }
  Publish(batch);
  EndBatch(scanner);
}

}  // namespace epsxmp::scanner
