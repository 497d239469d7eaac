// The exports of libepsxmp_scanner.so: each turns its pointers into references and calls one
// function of scanner.cpp. Nothing is thrown across this boundary.
#include "scanner.hpp"

#include <array>
#include <cstddef>
#include <cstdio>
#include <new>
#include <type_traits>

static_assert(std::is_standard_layout_v<EpsxmpPacket> && std::is_standard_layout_v<EpsxmpProperty> &&
                  std::is_standard_layout_v<EpsxmpScanOptions>,
              "callers in C and through foreign-function interfaces read these records field by field");
static_assert(offsetof(EpsxmpPacket, offset) == 8 && offsetof(EpsxmpPacket, bytes) == 24 &&
                  offsetof(EpsxmpPacket, propertyCount) == 48 && offsetof(EpsxmpPacket, sha256) == 56 &&
                  sizeof(EpsxmpPacket) == 128,
              "EpsxmpPacket's layout is part of the interface: bindings declare it field by field");
static_assert(offsetof(EpsxmpScanOptions, onPacket) == 8 && sizeof(EpsxmpScanOptions) == 24,
              "EpsxmpScanOptions's layout is part of the interface");

namespace {

constexpr EpsxmpScanOptions kDefaultOptions{EPSXMP_SCAN_RANGES, 0, nullptr, nullptr};

// A result for the caller, or null when there is no memory even for that.
EpsxmpScanResult* NewResult(const char* name) noexcept {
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

int32_t Finish(EpsxmpScanResult* made, EpsxmpScanResult** result) noexcept {
  const std::int32_t code = made != nullptr ? made->code : EPSXMP_SCAN_E_MEMORY;
  if (result != nullptr) {
    *result = made;
  } else {
    delete made;
  }
  return code;
}

int32_t Refuse(EpsxmpScanResult* made, EpsxmpScanResult** result, const char* reason) noexcept {
  if (made != nullptr) {
    epsxmp::scanner::Fail(*made, EPSXMP_SCAN_E_ARGUMENT, reason);
  }
  return Finish(made, result);
}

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
    epsxmp::scanner::Fail(*made, EPSXMP_SCAN_E_MEMORY, "out of memory");
  }
  return Finish(made, result);
}

}  // namespace

extern "C" {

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

void EpsxmpScannerClose(EpsxmpScanner* scanner) noexcept { delete scanner; }

int32_t EpsxmpScanPath(EpsxmpScanner* scanner, const char* path, const EpsxmpScanOptions* options,
                       EpsxmpScanResult** result) noexcept {
  if (path == nullptr) {
    return Refuse(NewResult(""), result, "no path");
  }
  return Run(scanner, path, options, result,
             [&](EpsxmpScanner& into, const EpsxmpScanOptions& chosen, EpsxmpScanResult& made) {
               epsxmp::scanner::Scan(into, {path, path}, chosen, made);
             });
}

int32_t EpsxmpScanDescriptor(EpsxmpScanner* scanner, int fd, const char* name,
                             const EpsxmpScanOptions* options, EpsxmpScanResult** result) noexcept {
  std::array<char, 32> fdName{};
  std::snprintf(fdName.data(), fdName.size(), "fd %d", fd);
  const char* shown = name != nullptr ? name : fdName.data();
  return Run(scanner, shown, options, result,
             [&](EpsxmpScanner& into, const EpsxmpScanOptions& chosen, EpsxmpScanResult& made) {
               const epsxmp::scanner::DescriptorPath source(fd, made);
               if (source.ready()) {
                 epsxmp::scanner::Scan(into, {source.path(), shown}, chosen, made);
               }
             });
}

int32_t EpsxmpScanMemory(EpsxmpScanner* scanner, const void* bytes, size_t size, const char* name,
                         const EpsxmpScanOptions* options, EpsxmpScanResult** result) noexcept {
  const char* shown = name != nullptr ? name : "<memory>";
  if (bytes == nullptr && size != 0) {
    return Refuse(NewResult(shown), result, "no bytes");
  }
  return Run(scanner, shown, options, result,
             [&](EpsxmpScanner& into, const EpsxmpScanOptions& chosen, EpsxmpScanResult& made) {
               const epsxmp::scanner::MemoryFile source(bytes, size, made);
               if (source.ready()) {
                 epsxmp::scanner::Scan(into, {source.path(), shown}, chosen, made);
               }
             });
}

int32_t EpsxmpScanCode(const EpsxmpScanResult* result) noexcept {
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
  if (result == nullptr || i >= result->packets.size()) {
    return nullptr;
  }
  return &result->packets[i]->view;
}

void EpsxmpScanFree(EpsxmpScanResult* result) noexcept { delete result; }

}  // extern "C"
