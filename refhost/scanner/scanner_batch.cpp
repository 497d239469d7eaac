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

std::uint64_t AddText(EpsxmpBatch& batch, std::string_view text) {
  if (text.empty()) {
    return 0;
  }
  const std::uint64_t at = batch.text.size();
  batch.text.append(text);
  batch.text.push_back('\0');
  return at;
}

// One file's entry, then its rows as a scan gave them.
void AddFile(EpsxmpBatch& columns, const EpsxmpScanResult& result) {
  columns.fileCode.push_back(result.code);
  columns.type.push_back(result.type);
  columns.scannedBytes.push_back(result.scannedBytes);
  columns.reason.push_back(AddText(columns, result.reason));
  columns.warning.push_back(AddText(columns, result.warning));
}

// A row of file i: a packet (with its bytes when keepsBytes), or none for a file without packets.
void AddRow(EpsxmpBatch& columns, std::size_t i, const EpsxmpScanResult::Packet* packet, bool keepsBytes,
            bool withoutBytes) {
  columns.file.push_back(i);
  if (packet == nullptr) {
    columns.packetIndex.push_back(0);
    columns.offset.push_back(0);
    columns.length.push_back(0);
    columns.sha256.append(kDigestDigits, '\0');
    columns.beginLine.push_back(0);
    columns.withheld.push_back(0);
    columns.propertyStatus.push_back(EPSXMP_PROPERTIES_NONE);
    columns.propertyError.push_back(0);
  } else {
    const EpsxmpPacket& view = packet->view;
    columns.packetIndex.push_back(view.index);
    columns.offset.push_back(view.offset);
    columns.length.push_back(view.length);
    columns.sha256.append(view.sha256, kDigestDigits);
    columns.beginLine.push_back(view.noBeginLine != 0 ? 0 : 1);
    columns.withheld.push_back(!withoutBytes && !keepsBytes && view.length != 0 ? 1 : 0);
    columns.propertyStatus.push_back(view.propertyStatus);
    columns.propertyError.push_back(AddText(columns, packet->propertyError));
    for (const EpsxmpProperty& property : packet->properties) {
      columns.schema.push_back(AddText(columns, property.schema));
      columns.path.push_back(AddText(columns, property.path));
      columns.value.push_back(AddText(columns, property.value));
    }
    if (keepsBytes) {
      columns.bytes.insert(columns.bytes.end(), view.bytes, view.bytes + view.length);
    }
  }
  columns.rowProperties.push_back(columns.schema.size());
  columns.packetBytes.push_back(columns.bytes.size());
}

// A file's result as columns, with each packet's bytes as the scan held them.
void AddResult(EpsxmpBatch& columns, std::size_t i, const EpsxmpScanResult& result, bool withoutBytes) {
  AddFile(columns, result);
  if (result.packets.empty()) {
    AddRow(columns, i, nullptr, false, withoutBytes);
  }
  for (const std::unique_ptr<EpsxmpScanResult::Packet>& packet : result.packets) {
    AddRow(columns, i, packet.get(), packet->view.bytes != nullptr && !withoutBytes, withoutBytes);
  }
  columns.fileRows.push_back(columns.file.size());
}

// Appends to into the part of from, offsets moved: from's strings, bytes, properties and rows
// come after to's.
template <typename T>
void AppendShifted(std::vector<T>& to, const std::vector<T>& from, std::size_t first, std::uint64_t shift,
                   bool zeroStays = false) {
  to.reserve(to.size() + from.size() - first);
  for (std::size_t k = first; k < from.size(); ++k) {
    to.push_back(zeroStays && from[k] == 0 ? 0 : from[k] + shift);
  }
}

// The files of a run of consecutive paths, scanned by one thread into columns of its own (so
// the thread that allocated them frees what the scans allocated), each with the bound it was
// scanned with.
struct Fragment {
  EpsxmpBatch columns;
  std::vector<std::uint64_t> bound;  // each file's maxBytes
  std::uint64_t held = 0;            // the bytes its packets kept
  std::size_t withheld = 0;          // the packets its scans withheld
  bool failed = false;               // memory ran out: its files are scanned again
  std::atomic<bool> ready{false};
};

class BatchRun {
 public:
  BatchRun(EpsxmpScanner& scanner, std::span<const char* const> paths, const EpsxmpBatchOptions& options,
           EpsxmpBatch& batch, unsigned threads)
      : scanner_(scanner),
        paths_(paths),
        scanOptions_{options.mode, options.bufferKib, nullptr, nullptr},
        withoutBytes_((options.flags & EPSXMP_BATCH_NO_BYTES) != 0),
        batch_(batch),
        // Runs small enough for every thread to have several, large enough that taking a run
        // and handing it over cost little beside its scans.
        runFiles_(std::clamp<std::size_t>(paths.size() / (std::size_t{threads} * 8), 1, 32)),
        fragments_((paths.size() + runFiles_ - 1) / runFiles_) {
    budget_.limit = withoutBytes_ ? UINT64_MAX : options.maxBytes;
  }

  // Scans on threads threads while the calling thread takes their runs into the table in
  // order, or on the calling thread alone when one is asked or none can be made.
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
    for (std::size_t run = 0; run < fragments_.size(); ++run) {
      if (workers.empty()) {
        ScanRun(run, nullptr);
      }
      Await(run);
      Take(run);
    }
  }

 private:
  // Stops the threads from taking further runs and waits for them, however the table ends.
  struct Joined {
    BatchRun& run;
    std::vector<std::thread>& workers;
    Joined(BatchRun& r, std::vector<std::thread>& w) : run(r), workers(w) {}
    ~Joined() {
      run.next_.store(run.fragments_.size());
      for (std::thread& worker : workers) {
        worker.join();
      }
    }
    Joined(const Joined&) = delete;
    Joined& operator=(const Joined&) = delete;
    Joined(Joined&&) = delete;
    Joined& operator=(Joined&&) = delete;
  };

  // A thread's runs, on an instance it holds for all of them (none when the module cannot
  // make one: each scan then says why).
  void Work() noexcept {
    std::unique_ptr<refhost::Instance> instance;
    try {
      if (scanner_.module) {
        instance = BorrowInstance(scanner_);
      }
    } catch (...) {
    }
    std::size_t run = next_.fetch_add(1);
    while (run < fragments_.size()) {
      ScanRun(run, instance.get());
      run = next_.fetch_add(1);
    }
    if (instance) {
      ReturnInstance(scanner_, std::move(instance));
    }
  }

  [[nodiscard]] std::size_t First(std::size_t run) const noexcept { return run * runFiles_; }
  [[nodiscard]] std::size_t End(std::size_t run) const noexcept {
    return std::min(paths_.size(), (run + 1) * runFiles_);
  }

  // The run's files scanned holding at most what the files already in the table left: as much
  // as or more than each will be given, so the table can keep or drop their bytes without a
  // second read unless a scan withheld some.
  void ScanRun(std::size_t run, refhost::Instance* instance) noexcept {
    Fragment& fragment = fragments_[run];
    try {
      const std::uint64_t left = budget_.Left();
      for (std::size_t i = First(run); i < End(run); ++i) {
        EpsxmpScanResult result;
        const std::uint64_t bound = left - fragment.held;
        ScanOne(i, bound, result, instance);
        fragment.bound.push_back(bound);
        AddResult(fragment.columns, i, result, withoutBytes_);
        fragment.withheld += result.withheld;
        for (const std::unique_ptr<EpsxmpScanResult::Packet>& packet : result.packets) {
          fragment.held += packet->view.bytes != nullptr && !withoutBytes_ ? packet->view.length : 0;
        }
      }
    } catch (...) {  // memory ran out: the table scans the run's files again, one by one
      fragment.failed = true;
    }
    fragment.ready.store(true);
    if (awaited_.load() == run) {
      const std::lock_guard lock(lock_);
      ready_.notify_one();
    }
  }

  void ScanOne(std::size_t i, std::uint64_t bound, EpsxmpScanResult& result,
               refhost::Instance* instance = nullptr) const noexcept {
    ScanControl control;
    control.maxBytes = bound;
    control.withoutBytes = withoutBytes_;
    control.instance = instance;
    control.counted = true;  // the batch is, for all its files
    ScanPath(scanner_, paths_[i], scanOptions_, control, result);
  }

  // Waits without a lock taken or a wake-up made while the runs come in ahead of the table.
  void Await(std::size_t run) {
    Fragment& fragment = fragments_[run];
    if (fragment.ready.load()) {
      return;
    }
    std::unique_lock lock(lock_);
    awaited_.store(run);
    ready_.wait(lock, [&] { return fragment.ready.load(); });
    awaited_.store(kNone);
  }

  // The run's rows into the table. At once when its packets kept every byte and these fit in
  // what is left; else file by file, each packet keeping its bytes while they fit in what the
  // files before left, and a file whose scan withheld packets under a larger bound than that
  // scanned again with it, so that it keeps exactly what a scan alone with that bound keeps.
  void Take(std::size_t run) {
    Fragment& fragment = fragments_[run];
    std::uint64_t left = budget_.Left();
    if (!fragment.failed && fragment.withheld == 0 && fragment.held <= left) {
      Append(fragment.columns);
      budget_.held.store(budget_.held.load() + fragment.held);
    } else {
      for (std::size_t i = First(run); i < End(run); ++i) {
        const std::size_t k = i - First(run);
        const bool rescan = fragment.failed || (k < fragment.bound.size() && fragment.bound[k] != left &&
                                                HasWithheld(fragment.columns, k));
        const std::uint64_t held =
            rescan ? TakeScanned(i, left) : TakeFromFragment(fragment.columns, k, left);
        left -= held;
        budget_.held.store(budget_.held.load() + held);
      }
    }
    fragment.columns = EpsxmpBatch{};
  }

  static bool HasWithheld(const EpsxmpBatch& columns, std::size_t k) {
    return std::any_of(columns.withheld.begin() + static_cast<std::ptrdiff_t>(columns.fileRows[k]),
                       columns.withheld.begin() + static_cast<std::ptrdiff_t>(columns.fileRows[k + 1]),
                       [](std::uint8_t flag) { return flag != 0; });
  }

  // File i scanned again here with the bound left; the bytes it keeps.
  std::uint64_t TakeScanned(std::size_t i, std::uint64_t left) {
    EpsxmpScanResult result;
    ScanOne(i, left, result);
    AddResult(batch_, i, result, withoutBytes_);
    std::uint64_t held = 0;
    for (const std::unique_ptr<EpsxmpScanResult::Packet>& packet : result.packets) {
      held += packet->view.bytes != nullptr && !withoutBytes_ ? packet->view.length : 0;
    }
    return held;
  }

  // The fragment's file k, its packets keeping the bytes they have while these fit in left;
  // the bytes it keeps.
  std::uint64_t TakeFromFragment(const EpsxmpBatch& from, std::size_t k, std::uint64_t left) {
    EpsxmpBatch& to = batch_;
    const auto textOf = [&](std::uint64_t offset) {
      return AddText(to, std::string_view(from.text.data() + offset));
    };
    to.fileCode.push_back(from.fileCode[k]);
    to.type.push_back(from.type[k]);
    to.scannedBytes.push_back(from.scannedBytes[k]);
    to.reason.push_back(textOf(from.reason[k]));
    to.warning.push_back(textOf(from.warning[k]));
    std::uint64_t held = 0;
    for (std::uint64_t row = from.fileRows[k]; row < from.fileRows[k + 1]; ++row) {
      const std::uint64_t start = from.packetBytes[row];
      const std::uint64_t size = from.packetBytes[row + 1] - start;
      const bool hasBytes = from.packetIndex[row] != 0 && from.withheld[row] == 0 && !withoutBytes_;
      const bool keeps = hasBytes && from.length[row] <= left - held;
      held += keeps ? from.length[row] : 0;
      to.file.push_back(from.file[row]);
      to.packetIndex.push_back(from.packetIndex[row]);
      to.offset.push_back(from.offset[row]);
      to.length.push_back(from.length[row]);
      to.sha256.append(from.sha256, row * kDigestDigits, kDigestDigits);
      to.beginLine.push_back(from.beginLine[row]);
      to.withheld.push_back(hasBytes && !keeps && from.length[row] != 0 ? 1 : from.withheld[row]);
      to.propertyStatus.push_back(from.propertyStatus[row]);
      to.propertyError.push_back(textOf(from.propertyError[row]));
      for (std::uint64_t p = from.rowProperties[row]; p < from.rowProperties[row + 1]; ++p) {
        to.schema.push_back(textOf(from.schema[p]));
        to.path.push_back(textOf(from.path[p]));
        to.value.push_back(textOf(from.value[p]));
      }
      if (keeps) {
        to.bytes.insert(to.bytes.end(), from.bytes.begin() + static_cast<std::ptrdiff_t>(start),
                        from.bytes.begin() + static_cast<std::ptrdiff_t>(start + size));
      }
      to.rowProperties.push_back(to.schema.size());
      to.packetBytes.push_back(to.bytes.size());
    }
    to.fileRows.push_back(to.file.size());
    return held;
  }

  // The fragment's columns after the table's, all at once.
  void Append(const EpsxmpBatch& from) {
    EpsxmpBatch& to = batch_;
    const std::uint64_t text = to.text.size() - 1;  // from's strings start at 1, past its empty one
    const auto append = [](auto& into, const auto& more) {
      into.insert(into.end(), more.begin(), more.end());
    };
    append(to.fileCode, from.fileCode);
    append(to.type, from.type);
    append(to.scannedBytes, from.scannedBytes);
    AppendShifted(to.reason, from.reason, 0, text, true);
    AppendShifted(to.warning, from.warning, 0, text, true);
    AppendShifted(to.fileRows, from.fileRows, 1, to.file.size());
    append(to.file, from.file);
    append(to.packetIndex, from.packetIndex);
    append(to.offset, from.offset);
    append(to.length, from.length);
    append(to.sha256, from.sha256);
    append(to.beginLine, from.beginLine);
    append(to.withheld, from.withheld);
    append(to.propertyStatus, from.propertyStatus);
    AppendShifted(to.propertyError, from.propertyError, 0, text, true);
    AppendShifted(to.rowProperties, from.rowProperties, 1, to.schema.size());
    AppendShifted(to.packetBytes, from.packetBytes, 1, to.bytes.size());
    AppendShifted(to.schema, from.schema, 0, text, true);
    AppendShifted(to.path, from.path, 0, text, true);
    AppendShifted(to.value, from.value, 0, text, true);
    to.text.append(from.text, 1);
    append(to.bytes, from.bytes);
  }

  static constexpr std::size_t kNone = SIZE_MAX;

  EpsxmpScanner& scanner_;
  std::span<const char* const> paths_;
  const EpsxmpScanOptions scanOptions_;
  const bool withoutBytes_;
  EpsxmpBatch& batch_;
  ByteBudget budget_;
  const std::size_t runFiles_;               // the files of a run
  std::vector<Fragment> fragments_;          // one a run, in the order of the paths
  std::atomic<std::size_t> next_{0};         // the next run a thread takes
  std::atomic<std::size_t> awaited_{kNone};  // the run the table waits for
  std::mutex lock_;
  std::condition_variable ready_;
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
    BatchRun run(scanner, paths, options, batch, threads);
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
