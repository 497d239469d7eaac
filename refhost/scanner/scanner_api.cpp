// The exports of libepsxmp_scanner.so: each turns its pointers into references and calls one
// function of scanner.cpp. Nothing is thrown across this boundary.
#include "scanner.hpp"

#include "refhost/hostlib/records.hpp"

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

// Gives C callers flat functions over the scanner, in three families: blocking scans, cursors that
// hand out packets one at a time, and batches, plus builders of text records. A blocking scan goes
// through Run, which makes the result, lets the body fill it and leaves ownership to Finish. A
// cursor goes through Start and must end in EpsxmpScanFinish, which gives up its result. Argument
// errors and memory exhaustion come back as codes, with a message wherever a result, cursor or
// batch could still be made. Strings, packets and tables returned by the accessors point into the
// object asked and die with it.
static_assert(std::is_standard_layout_v<EpsxmpPacket> && std::is_standard_layout_v<EpsxmpProperty> &&
                  std::is_standard_layout_v<EpsxmpScanOptions>,
              "callers in C and through foreign-function interfaces read these records field by field");
static_assert(offsetof(EpsxmpPacket, offset) == 8 && offsetof(EpsxmpPacket, bytes) == 24 &&
                  offsetof(EpsxmpPacket, propertyCount) == 48 && offsetof(EpsxmpPacket, sha256) == 56 &&
                  offsetof(EpsxmpPacket, noBeginLine) == 121 && sizeof(EpsxmpPacket) == 128,
              "EpsxmpPacket's layout is part of the interface: bindings declare it field by field");
static_assert(offsetof(EpsxmpScanOptions, onPacket) == 8 && sizeof(EpsxmpScanOptions) == 24,
              "EpsxmpScanOptions's layout is part of the interface");
static_assert(std::is_standard_layout_v<EpsxmpBatchOptions> && std::is_standard_layout_v<EpsxmpBatchTable>,
              "callers in C and through foreign-function interfaces read these records field by field");
// maxBytes at 16 reaches to the end of the 24 bytes, so there is no tail padding in which a new
// field could go unnoticed.
static_assert(offsetof(EpsxmpBatchOptions, flags) == 12 && offsetof(EpsxmpBatchOptions, maxBytes) == 16 &&
                  sizeof(EpsxmpBatchOptions) == 24,
              "EpsxmpBatchOptions's layout is part of the interface: bindings declare it field by field");
// The table's offsets depend on the size of its pointers, so they are checked only where a pointer
// has 8 bytes; elsewhere the first operand already satisfies the assertion.
static_assert(sizeof(void*) != 8 ||
                  (offsetof(EpsxmpBatchTable, code) == 40 && offsetof(EpsxmpBatchTable, file) == 88 &&
                   offsetof(EpsxmpBatchTable, schema) == 176 && offsetof(EpsxmpBatchTable, bytes) == 208 &&
                   sizeof(EpsxmpBatchTable) == 216),
              "EpsxmpBatchTable's layout is part of the interface: bindings declare it field by field");

namespace {

// A C string, or empty for null.
std::string_view Text(const char* text) noexcept { return text != nullptr ? text : ""; }

// The record that write makes, copied into memory the caller releases with EpsxmpRecordFree;
// null when memory ran out.
template <typename Write>
char* Record(Write write) noexcept {
  // The whole build runs inside the try because the function is noexcept: an exception leaving
  // write or the string would end the caller's process.
  try {
    const std::string text = write();
    // Taken with malloc because EpsxmpRecordFree releases it with free. The extra byte is for the
    // terminator: a record of 10 characters takes 11 bytes, and c_str() supplies the closing zero
    // to the copy.
    auto* copy = static_cast<char*>(std::malloc(text.size() + 1));
    if (copy != nullptr) {
      std::memcpy(copy, text.c_str(), text.size() + 1);
    }
    return copy;
  } catch (...) {
    return nullptr;
  }
}

// A path's source, or none when the path cannot be one (result then says why).
std::optional<epsxmp::scanner::Source> PathSource(const char* path, EpsxmpScanResult& result) {
  // path must not be null here, since it also becomes the source's name below; the callers refuse
  // null first.
  std::optional<std::filesystem::path> named = epsxmp::scanner::PathFromUtf8(path);
  if (!named) {
    epsxmp::scanner::Fail(result, EPSXMP_SCAN_E_ARGUMENT, "the path is not UTF-8");
    return std::nullopt;
  }
  return epsxmp::scanner::PathSource(std::move(*named), path);
}

// The descriptor is copied in (its number); the memory's copy must outlive the opening.
epsxmp::scanner::Source DescriptorSource(const epsxmp::scanner::DescriptorFile& file, const char* name) {
  // Capturing by value matters for cursors: the DescriptorFile in EpsxmpScanStartDescriptor is a
  // local of its prepare step and is gone by the time StartCursor opens the source.
  return {[file](std::string* error) { return file.Open(error); }, name};
}

// A MemoryFile cannot be copied, so the source refers to it. In a blocking scan it is a local that
// outlives the call to Scan; for a cursor it is kept in the cursor's memory member.
epsxmp::scanner::Source MemorySource(const epsxmp::scanner::MemoryFile& file, const char* name) {
  return {[&file](std::string* error) { return file.Open(error); }, name};
}

// Stands in for null options: packet ranges, with no callback set.
constexpr EpsxmpScanOptions kDefaultOptions{EPSXMP_SCAN_RANGES, 0, nullptr, nullptr};

// A result for the caller, or null when there is no memory even for that.
EpsxmpScanResult* NewResult(const char* name) noexcept {
  // name must not be null, which is why callers pass "", "fd 3" or "<memory>" in its place. The
  // allocation itself reports failure as null, but copying the name may still throw, hence the
  // try.
  auto* result = new (std::nothrow) EpsxmpScanResult;
  if (result != nullptr) {
    try {
      result->file = name;
    } catch (...) {
      delete result;
      return nullptr;
    }
  }
  return result;
}

// The common end of a scan: passes the result to the caller, or frees it when the caller gave no
// place for it and wants the code alone. A null made means that the result could not be allocated,
// and the caller's pointer is then set to null too.
int32_t Finish(EpsxmpScanResult* made, EpsxmpScanResult** result) noexcept {
  // Read before the result is handed over or deleted, as it may not be touched afterwards.
  const std::int32_t code = made != nullptr ? made->code : EPSXMP_SCAN_E_MEMORY;
  if (result != nullptr) {
    *result = made;
  } else {
    delete made;
  }
  return code;
}

// When made is null the refusal cannot be recorded, so the caller gets EPSXMP_SCAN_E_MEMORY from
// Finish instead of the argument error.
int32_t Refuse(EpsxmpScanResult* made, EpsxmpScanResult** result, const char* reason) noexcept {
  if (made != nullptr) {
    epsxmp::scanner::Fail(*made, EPSXMP_SCAN_E_ARGUMENT, reason);
  }
  return Finish(made, result);
}

// Frames a blocking scan: the result is made first so that even a missing scanner can be reported
// with a message. The body returns nothing; success or failure is whatever code it leaves in the
// result.
template <typename Body>
int32_t Run(EpsxmpScanner* scanner, const char* name, const EpsxmpScanOptions* options,
            EpsxmpScanResult** result, Body body) noexcept {
  EpsxmpScanResult* made = NewResult(name);
  if (made == nullptr) {
    return Finish(made, result);
  }
  if (scanner == nullptr) {
    return Refuse(made, result, "no scanner");
  }
  try {
    body(*scanner, options != nullptr ? *options : kDefaultOptions, *made);
  } catch (const std::bad_alloc&) {
    // The scan functions are noexcept, so what arrives here comes from preparing the source, such
    // as copying its name.
    epsxmp::scanner::Fail(*made, EPSXMP_SCAN_E_MEMORY, "out of memory");
  }
  return Finish(made, result);
}

int32_t ScanPath(EpsxmpScanner* scanner, const char* path, const EpsxmpScanOptions* options,
                 uint64_t maxBytes, EpsxmpScanResult** result) noexcept {
  // Checked before Run, because the path doubles as the result's name. With both path and scanner
  // null, the caller therefore reads "no path".
  if (path == nullptr) {
    return Refuse(NewResult(""), result, "no path");
  }
  return Run(scanner, path, options, result,
             [&](EpsxmpScanner& into, const EpsxmpScanOptions& chosen, EpsxmpScanResult& made) {
               // The braces set only the first member of ScanControl, maxBytes; the others keep
               // their defaults, so there is no stop flag and no cursor.
               epsxmp::scanner::ScanPath(into, path, chosen, {maxBytes}, made);
             });
}

int32_t ScanDescriptor(EpsxmpScanner* scanner, int fd, const char* name, const EpsxmpScanOptions* options,
                       uint64_t maxBytes, EpsxmpScanResult** result) noexcept {
  // Large enough for any 32-bit descriptor: "fd -2147483648" is 14 characters and a terminator.
  std::array<char, 32> fdName{};
  std::snprintf(fdName.data(), fdName.size(), "fd %d", fd);
  const char* shown = name != nullptr ? name : fdName.data();
  return Run(scanner, shown, options, result,
             [&](EpsxmpScanner& into, const EpsxmpScanOptions& chosen, EpsxmpScanResult& made) {
               const epsxmp::scanner::DescriptorFile source(fd, made);
               // A source that is not ready has already put its error in the result, so skipping
               // the scan is enough to report it.
               if (source.ready()) {
                 epsxmp::scanner::Scan(into, DescriptorSource(source, shown), chosen, {maxBytes}, made);
               }
             });
}

int32_t ScanMemory(EpsxmpScanner* scanner, const void* bytes, size_t size, const char* name,
                   const EpsxmpScanOptions* options, uint64_t maxBytes, EpsxmpScanResult** result) noexcept {
  const char* shown = name != nullptr ? name : "<memory>";
  // A null pointer with size 0 is a valid empty buffer; only a null pointer that claims bytes is
  // refused.
  if (bytes == nullptr && size != 0) {
    return Refuse(NewResult(shown), result, "no bytes");
  }
  return Run(scanner, shown, options, result,
             [&](EpsxmpScanner& into, const EpsxmpScanOptions& chosen, EpsxmpScanResult& made) {
               // Holds a copy of the caller's bytes and must stay in scope until Scan returns,
               // because the source made from it keeps a reference.
               const epsxmp::scanner::MemoryFile source(bytes, size, made);
               if (source.ready()) {
                 epsxmp::scanner::Scan(into, MemorySource(source, shown), chosen, {maxBytes}, made);
               }
             });
}

// A cursor for the caller, or null when there is no memory even for that; prepare makes its
// source (the descriptor's or the memory's path), or fails its result and gives nothing.
template <typename Prepare>
int32_t Start(EpsxmpScanner* scanner, const char* name, const EpsxmpScanOptions* options,
              EpsxmpScanCursor** cursor, Prepare prepare) noexcept {
  // Without a place for the cursor nobody could finish it, so nothing is started.
  if (cursor == nullptr) {
    return EPSXMP_SCAN_E_ARGUMENT;
  }
  *cursor = nullptr;
  auto* made = new (std::nothrow) EpsxmpScanCursor;
  if (made == nullptr) {
    return EPSXMP_SCAN_E_MEMORY;
  }
  // Made before the cursor is published, so a cursor that the caller receives has a result to
  // explain any failure.
  made->result.reset(NewResult(name));
  if (!made->result) {
    delete made;
    return EPSXMP_SCAN_E_MEMORY;
  }
  *cursor = made;
  // From here on, failures return an error code and still leave the caller a cursor. It has to be
  // released with EpsxmpScanFinish, which also gives the result with the reason.
  made->ended = true;  // until the scan starts
  made->options = options != nullptr ? *options : kDefaultOptions;
  if (scanner == nullptr) {
    epsxmp::scanner::Fail(*made->result, EPSXMP_SCAN_E_ARGUMENT, "no scanner");
    return EPSXMP_SCAN_E_ARGUMENT;
  }
  try {
    std::optional<epsxmp::scanner::Source> source = prepare(*made);
    if (!source) {
      // prepare has already recorded the failure, and ended stays true because no thread was
      // started.
      return made->result->code;
    }
    // Cleared only once a source exists and directly before the call that starts the thread, since
    // from then on the scan decides when the result is final.
    made->ended = false;
    return epsxmp::scanner::StartCursor(*scanner, *source, *made);
  } catch (const std::bad_alloc&) {
    // StartCursor is noexcept, so the exception comes from prepare, before there is a thread; the
    // cursor is final with this error.
    made->ended = true;
    epsxmp::scanner::Fail(*made->result, EPSXMP_SCAN_E_MEMORY, "out of memory");
    return EPSXMP_SCAN_E_MEMORY;
  }
}

}  // namespace

extern "C" {

// The scanner is handed over even when the module could not be used, so that EpsxmpScannerMessage
// can tell why. The caller therefore closes it after EPSXMP_SCAN_E_MODULE as well; only the
// argument and memory errors leave nothing to close.
int32_t EpsxmpScannerOpen(const char* modulePath, EpsxmpScanner** scanner) noexcept {
  if (scanner == nullptr) {
    return EPSXMP_SCAN_E_ARGUMENT;
  }
  *scanner = new (std::nothrow) EpsxmpScanner;
  if (*scanner == nullptr) {
    return EPSXMP_SCAN_E_MEMORY;
  }
  epsxmp::scanner::OpenScanner(modulePath, **scanner);
  return (*scanner)->module ? EPSXMP_SCAN_OK : EPSXMP_SCAN_E_MODULE;
}

const char* EpsxmpScannerMessage(const EpsxmpScanner* scanner) noexcept {
  return scanner != nullptr ? scanner->message.c_str() : "no scanner";
}

void EpsxmpScannerClose(EpsxmpScanner* scanner) noexcept {
  if (scanner != nullptr) {
    // Must come before the delete: scans under way still use the scanner's pool and locks. The
    // cursors are held there as plain pointers, so closing stops their scans but does not free
    // them.
    epsxmp::scanner::CloseScanner(*scanner);
    delete scanner;
  }
}

int32_t EpsxmpScanPath(EpsxmpScanner* scanner, const char* path, const EpsxmpScanOptions* options,
                       EpsxmpScanResult** result) noexcept {
  // UINT64_MAX is the default of ScanControl::maxBytes and in effect sets no limit on the bytes
  // collected.
  return ScanPath(scanner, path, options, UINT64_MAX, result);
}

int32_t EpsxmpScanDescriptor(EpsxmpScanner* scanner, int fd, const char* name,
                             const EpsxmpScanOptions* options, EpsxmpScanResult** result) noexcept {
  return ScanDescriptor(scanner, fd, name, options, UINT64_MAX, result);
}

int32_t EpsxmpScanMemory(EpsxmpScanner* scanner, const void* bytes, size_t size, const char* name,
                         const EpsxmpScanOptions* options, EpsxmpScanResult** result) noexcept {
  return ScanMemory(scanner, bytes, size, name, options, UINT64_MAX, result);
}

// The bounded forms differ from the plain ones only in passing on the caller's maxBytes, the bytes
// a collection may hold; EpsxmpScanWithheld then tells how many packets were collected without
// theirs.
int32_t EpsxmpScanPathBounded(EpsxmpScanner* scanner, const char* path, const EpsxmpScanOptions* options,
                              uint64_t maxBytes, EpsxmpScanResult** result) noexcept {
  return ScanPath(scanner, path, options, maxBytes, result);
}

int32_t EpsxmpScanDescriptorBounded(EpsxmpScanner* scanner, int fd, const char* name,
                                    const EpsxmpScanOptions* options, uint64_t maxBytes,
                                    EpsxmpScanResult** result) noexcept {
  return ScanDescriptor(scanner, fd, name, options, maxBytes, result);
}

int32_t EpsxmpScanMemoryBounded(EpsxmpScanner* scanner, const void* bytes, size_t size, const char* name,
                                const EpsxmpScanOptions* options, uint64_t maxBytes,
                                EpsxmpScanResult** result) noexcept {
  return ScanMemory(scanner, bytes, size, name, options, maxBytes, result);
}

int32_t EpsxmpScanStartPath(EpsxmpScanner* scanner, const char* path, const EpsxmpScanOptions* options,
                            EpsxmpScanCursor** cursor) noexcept {
  // A null path becomes an empty name so that the result can be made, and is refused inside the
  // prepare step. The error thus reaches the caller through the cursor, and a null scanner is
  // reported ahead of it.
  return Start(scanner, path != nullptr ? path : "", options, cursor,
               [&](EpsxmpScanCursor& made) -> std::optional<epsxmp::scanner::Source> {
                 if (path == nullptr) {
                   epsxmp::scanner::Fail(*made.result, EPSXMP_SCAN_E_ARGUMENT, "no path");
                   return std::nullopt;
                 }
                 return PathSource(path, *made.result);
               });
}

int32_t EpsxmpScanStartDescriptor(EpsxmpScanner* scanner, int fd, const char* name,
                                  const EpsxmpScanOptions* options, EpsxmpScanCursor** cursor) noexcept {
  std::array<char, 32> fdName{};
  std::snprintf(fdName.data(), fdName.size(), "fd %d", fd);
  // shown may point into this function's buffer. That is enough, because the result and the source
  // both copy it into strings of their own before the thread can outlive this call.
  const char* shown = name != nullptr ? name : fdName.data();
  return Start(scanner, shown, options, cursor,
               [&](EpsxmpScanCursor& made) -> std::optional<epsxmp::scanner::Source> {
                 const epsxmp::scanner::DescriptorFile source(fd, *made.result);
                 if (!source.ready()) {
                   return std::nullopt;
                 }
                 return DescriptorSource(source, shown);
               });
}

int32_t EpsxmpScanStartMemory(EpsxmpScanner* scanner, const void* bytes, size_t size, const char* name,
                              const EpsxmpScanOptions* options, EpsxmpScanCursor** cursor) noexcept {
  const char* shown = name != nullptr ? name : "<memory>";
  return Start(scanner, shown, options, cursor,
               [&](EpsxmpScanCursor& made) -> std::optional<epsxmp::scanner::Source> {
                 if (bytes == nullptr && size != 0) {
                   epsxmp::scanner::Fail(*made.result, EPSXMP_SCAN_E_ARGUMENT, "no bytes");
                   return std::nullopt;
                 }
                 // Kept in the cursor, not in a local, because the source refers to it and the
                 // scan goes on after this function returns. The caller's own buffer has been
                 // copied by then and is no longer needed.
                 made.memory = std::make_unique<epsxmp::scanner::MemoryFile>(bytes, size, *made.result);
                 if (!made.memory->ready()) {
                   return std::nullopt;
                 }
                 return MemorySource(*made.memory, shown);
               });
}

// The packet belongs to the cursor and is lent until the next call on it; a caller that needs it
// longer copies what it needs. Null means the scan has ended, and EpsxmpScanFinish tells whether
// it ended well.
const EpsxmpPacket* EpsxmpScanNext(EpsxmpScanCursor* cursor) noexcept {
  return cursor != nullptr ? epsxmp::scanner::NextPacket(*cursor) : nullptr;
}

int32_t EpsxmpScanFinish(EpsxmpScanCursor* cursor, EpsxmpScanResult** result) noexcept {
  if (cursor == nullptr) {
    return EPSXMP_SCAN_E_ARGUMENT;
  }
  // Waits for the scan's thread, which writes to the cursor and its result; only then may either
  // be taken apart.
  epsxmp::scanner::FinishCursor(*cursor);
  // Released from the cursor first, or deleting the cursor would free the result too. The packet
  // last lent goes with the cursor.
  EpsxmpScanResult* made = cursor->result.release();
  delete cursor;
  return Finish(made, result);
}

int32_t EpsxmpScanCode(const EpsxmpScanResult* result) noexcept {
  // The scan functions hand back a null result only when memory ran out, so null reads as that
  // error here and in the message and reason.
  return result != nullptr ? result->code : EPSXMP_SCAN_E_MEMORY;
}

const char* EpsxmpScanMessage(const EpsxmpScanResult* result) noexcept {
  return result != nullptr ? result->message.c_str() : "out of memory";
}

const char* EpsxmpScanFile(const EpsxmpScanResult* result) noexcept {
  return result != nullptr ? result->file.c_str() : "";
}

const char* EpsxmpScanReason(const EpsxmpScanResult* result) noexcept {
  return result != nullptr ? result->reason.c_str() : "out of memory";
}

const char* EpsxmpScanWarning(const EpsxmpScanResult* result) noexcept {
  return result != nullptr ? result->warning.c_str() : "";
}

uint16_t EpsxmpScanType(const EpsxmpScanResult* result) noexcept {
  return result != nullptr ? result->type : 0;
}

size_t EpsxmpScanPacketCount(const EpsxmpScanResult* result) noexcept {
  return result != nullptr ? result->packets.size() : 0;
}

const EpsxmpPacket* EpsxmpScanPacket(const EpsxmpScanResult* result, size_t i) noexcept {
  // The index is checked against the packets collected, so a caller may also loop until null.
  if (result == nullptr || i >= result->packets.size()) {
    return nullptr;
  }
  return &result->packets[i]->view;
}

size_t EpsxmpScanWithheld(const EpsxmpScanResult* result) noexcept {
  return result != nullptr ? result->withheld : 0;
}

// 0 means that the scan was not cut at 4 GiB. EpsxmpFileRecord takes the value in the same sense.
uint64_t EpsxmpScanScannedBytes(const EpsxmpScanResult* result) noexcept {
  return result != nullptr ? result->scannedBytes : 0;
}

void EpsxmpScanFree(EpsxmpScanResult* result) noexcept { delete result; }

char* EpsxmpPacketRecord(const char* file, uint16_t type, const EpsxmpPacket* packet) noexcept {
  if (file == nullptr || packet == nullptr) {
    return nullptr;
  }
  return Record([&] {
    const epsxmp::refhost::RecordedFile recorded{file, type};
    // The interface stores the exception, noBeginLine, while the record wants the opposite, so a
    // zero flag becomes true.
    const epsxmp::refhost::RecordedPacket facts{packet->index,  packet->offset, packet->length,
                                                packet->sha256, std::nullopt,   packet->noBeginLine == 0};
    // The status picks the kind of record: anything but NONE gives a property record, and NONE
    // falls through to a range record with or without bytes.
    if (packet->propertyStatus != EPSXMP_PROPERTIES_NONE) {
      std::vector<epsxmp::refhost::RecordedProperty> properties;
      properties.reserve(packet->propertyCount);
      for (std::size_t i = 0; i < packet->propertyCount; ++i) {
        const EpsxmpProperty& property = packet->properties[i];
        properties.push_back({Text(property.schema), Text(property.path), Text(property.value)});
      }
      // An error is passed for any status other than PARSED, even if its text is null: it then
      // becomes an empty error, which still differs from having none.
      const std::optional<std::string_view> error = packet->propertyStatus != EPSXMP_PROPERTIES_PARSED
                                                        ? std::optional(Text(packet->propertyError))
                                                        : std::nullopt;
      return epsxmp::refhost::PropertyPacketRecord(recorded, facts, error, properties);
    }
    std::string text;
    // The writer takes bytes through a callback that may supply them in pieces; here they are
    // already in memory, so there is a single piece.
    const epsxmp::refhost::RecordPieces bytes = [&](const auto& use) {
      use(std::span<const std::uint8_t>(packet->bytes, static_cast<std::size_t>(packet->length)));
    };
    // Tells an empty packet from one whose bytes are absent. Null bytes with length 0 count as
    // held and empty; null bytes with length 500 are passed on as not held, and the span above is
    // then never to be read.
    const bool held = packet->bytes != nullptr || packet->length == 0;
    epsxmp::refhost::WriteRangePacketRecord(recorded, facts, held ? &bytes : nullptr,
                                            [&](std::string_view part) { text += part; });
    return text;
  });
}

char* EpsxmpFileRecord(const char* file, uint16_t type, uint32_t packets, uint64_t scannedBytes) noexcept {
  if (file == nullptr) {
    return nullptr;
  }
  return Record([&] {
    // A count of 0 is left out of the record, as it stands for a scan that was not cut.
    return epsxmp::refhost::FileScannedRecord({file, type}, packets,
                                              scannedBytes != 0 ? std::optional(scannedBytes) : std::nullopt);
  });
}

char* EpsxmpFailureRecord(const char* file, uint16_t type, const char* reason,
                          uint32_t packetsKept) noexcept {
  if (file == nullptr || reason == nullptr) {
    return nullptr;
  }
  return Record([&] {
    // Type 0 means that no file type is known, so the record is an input error, and packetsKept is
    // not used.
    return type == 0 ? epsxmp::refhost::InputErrorRecord(file, reason)
                     : epsxmp::refhost::FailedFileRecord({file, type}, reason, packetsKept);
  });
}

// Records must come back here and not go to the caller's own free, which on Windows may belong to
// another C runtime with another heap.
void EpsxmpRecordFree(char* record) noexcept { std::free(record); }

int32_t EpsxmpScanMany(EpsxmpScanner* scanner, const char* const* paths, size_t count,
                       const EpsxmpBatchOptions* options, EpsxmpBatch** batch) noexcept {
  auto* made = new (std::nothrow) EpsxmpBatch;
  if (made == nullptr) {
    if (batch != nullptr) {
      *batch = nullptr;
    }
    return EPSXMP_SCAN_E_MEMORY;
  }
  constexpr EpsxmpBatchOptions kDefault{EPSXMP_SCAN_RANGES, 0, 1, 0, UINT64_MAX};
  const EpsxmpBatchOptions& chosen = options != nullptr ? *options : kDefault;
  // The first check that fails gives the message. The scanner comes first, and a null list is
  // accepted when count is 0.
  const char* refused = nullptr;
  if (scanner == nullptr) {
    refused = "no scanner";
  } else if (paths == nullptr && count != 0) {
    // A flag bit other than EPSXMP_BATCH_NO_BYTES is refused, not ignored, so a caller cannot take
    // an unsupported option for one that worked.
    refused = "no paths";
  } else if ((chosen.flags & ~std::uint32_t{EPSXMP_BATCH_NO_BYTES}) != 0) {
    refused = "unknown flags";
  }
  if (refused != nullptr) {
    // A refused batch still gets a published table, so the caller can read its code, message and
    // columns like those of one that ran.
    epsxmp::scanner::RefuseBatch(*made, EPSXMP_SCAN_E_ARGUMENT, refused);
  } else {
    epsxmp::scanner::ScanMany(*scanner, {paths, count}, chosen, *made);
  }
  // Copied out first, since the batch is deleted below when the caller wants only the code.
  const std::int32_t code = made->code;
  if (batch != nullptr) {
    *batch = made;
  } else {
    delete made;
  }
  return code;
}

int32_t EpsxmpBatchCode(const EpsxmpBatch* batch) noexcept {
  return batch != nullptr ? batch->code : EPSXMP_SCAN_E_MEMORY;
}

const char* EpsxmpBatchMessage(const EpsxmpBatch* batch) noexcept {
  return batch != nullptr ? batch->message.c_str() : "out of memory";
}

const EpsxmpBatchTable* EpsxmpBatchColumns(const EpsxmpBatch* batch) noexcept {
  // The table is a member of the batch and its columns point into the batch's vectors, so the
  // pointer and all it leads to end with EpsxmpBatchFree.
  return batch != nullptr ? &batch->table : nullptr;
}

void EpsxmpBatchFree(EpsxmpBatch* batch) noexcept { delete batch; }

}  // extern "C"
