/*
 * Loads the filter module, takes its function pointers from the table VwGetRtns fills, and checks
 * its answers before a caller can use them. The Module constructor does this in a fixed order:
 * load, table, entries, type ids, state size, build stamp. A failed check unloads the library and
 * throws, so a Module that exists holds a loaded library and a full set of entries. Three small
 * helpers hide the difference between the Windows loader and dlopen. DefaultModulePath only
 * proposes a path and loads nothing.
 */
#include "module.hpp"

#include <array>
#include <cstring>
#include <system_error>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

namespace epsxmp::refhost {

namespace {

// Slots of the entry table that VwGetRtns writes; the host passes a few more to see that
// nothing beyond the last one is touched.
constexpr std::size_t kEntrySlots = EPSXMP_ENTRY_SLOTS;
// The table has 36 + 4 = 40 slots, and slots 36 to 39 must come back untouched.
constexpr std::size_t kGuardSlots = 4;

#if defined(_WIN32)

// Has to be called straight after the failing call, since a later system call may replace the
// error code.
std::string LastSystemError() { return std::system_category().message(static_cast<int>(GetLastError())); }

void* LoadLibraryAt(const std::filesystem::path& path, std::string* error) {
  // The module's own imports (bramble, thistle, juniper) are already loaded with the host;
  // the altered search path finds any others beside the module.
  HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (module == nullptr) {
    *error = LastSystemError();
  }
  return reinterpret_cast<void*>(module);
}
void* Symbol(void* handle, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}
void Unload(void* handle) { FreeLibrary(static_cast<HMODULE>(handle)); }

#else

void* LoadLibraryAt(const std::filesystem::path& path, std::string* error) {
  // RTLD_NOW resolves the module's imported functions here, so a missing one is a load error with
  // a message and not a failure in the middle of a scan. RTLD_LOCAL keeps its symbols from serving
  // libraries loaded later.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    // dlerror clears the message it returns, so it is called once and the result kept; a second
    // call would give null.
    const char* reason = dlerror();
    *error = reason != nullptr ? reason : "unknown loader error";
  }
  return handle;
}
// An unknown name gives null, which the constructor turns into a HostError.
void* Symbol(void* handle, const char* name) { return dlsym(handle, name); }
void Unload(void* handle) { dlclose(handle); }

#endif

template <typename Fn>
Fn Entry(void* slot) {
  return reinterpret_cast<Fn>(slot);  // the table holds the module's entries as void*
}

}  // namespace

Module::Module(const std::filesystem::path& path) : path_(path) {
  const std::string name = path.string();
  std::error_code status;
  // With an error code passed in, exists does not throw: a path whose status cannot be read is
  // reported as not found too.
  if (!std::filesystem::exists(path, status)) {
    throw HostError("filter module not found: " + name);
  }
  // A full path: the loader must not search for the module elsewhere.
  const std::filesystem::path full = std::filesystem::absolute(path, status);
  std::string reason;
  // If no absolute path could be formed, the path is used as it was given.
  handle_ = LoadLibraryAt(status ? path : full, &reason);
  if (handle_ == nullptr) {
    throw HostError("cannot load filter module " + name + ": " + reason);
  }
  // The destructor does not run for an object whose constructor throws, so from here on the
  // library has to be unloaded by the handler at the end.
  try {
    auto* getRtns = Entry<decltype(&VwGetRtns)>(Symbol(handle_, "VwGetRtns"));
    if (getRtns == nullptr) {
      throw HostError(name + " is not an epsxmp filter module: it exports no VwGetRtns");
    }
    // A marker that no entry can equal: a slot that still holds it was not written.
    std::array<void*, kEntrySlots + kGuardSlots> table{};
    void* const unwritten = &table;
    table.fill(unwritten);
    getRtns(table.data(), kInterfaceVersion);
    // Checked before any entry is taken: a module that writes past the agreed table has another
    // layout, and its other slots cannot be relied on either.
    for (std::size_t slot = kEntrySlots; slot < table.size(); ++slot) {
      if (table[slot] != unwritten) {
        throw HostError(name + " answers wrong: VwGetRtns wrote slot " + std::to_string(slot) +
                        ", beyond the 36 slots of the entry table");
      }
    }
    // A slot counts as missing in two ways: null when the module wrote no entry there, the marker
    // when it did not write the slot. Without this check the first call through it would jump to a
    // bad address.
    auto take = [&](std::size_t slot, const char* entry) {
      if (table[slot] == nullptr || table[slot] == unwritten) {
        throw HostError(name + " answers wrong: its entry table for version 30 has no " + entry +
                        " in slot " + std::to_string(slot));
      }
      return table[slot];
    };
    entries_.streamOpen =
        Entry<decltype(entries_.streamOpen)>(take(EPSXMP_ENTRY_STREAM_OPEN, "VwStreamOpen"));
    entries_.streamSection =
        Entry<decltype(entries_.streamSection)>(take(EPSXMP_ENTRY_STREAM_SECTION, "VwStreamSection"));
    entries_.streamRead =
        Entry<decltype(entries_.streamRead)>(take(EPSXMP_ENTRY_STREAM_READ, "VwStreamRead"));
    entries_.getInfo = Entry<decltype(entries_.getInfo)>(take(EPSXMP_ENTRY_GET_INFO, "VwGetInfo"));
    entries_.localUp = Entry<decltype(entries_.localUp)>(take(EPSXMP_ENTRY_LOCAL_UP, "VwLocalUp"));
    entries_.localDown = Entry<decltype(entries_.localDown)>(take(EPSXMP_ENTRY_LOCAL_DOWN, "VwLocalDown"));
    entries_.allocProc = Entry<decltype(entries_.allocProc)>(take(EPSXMP_ENTRY_ALLOC_PROC, "VwAllocProc"));
    entries_.freeProc = Entry<decltype(entries_.freeProc)>(take(EPSXMP_ENTRY_FREE_PROC, "VwFreeProc"));
    entries_.setUser = Entry<decltype(entries_.setUser)>(take(EPSXMP_ENTRY_SET_USER, "VwSetUser"));
    entries_.setSoRtn = Entry<decltype(entries_.setSoRtn)>(take(EPSXMP_ENTRY_SET_SO_RTN, "VwSetSoRtn"));
    entries_.streamClose =
        Entry<decltype(entries_.streamClose)>(take(EPSXMP_ENTRY_STREAM_CLOSE, "VwStreamClose"));

    // The module fills this as plain memory; alignas(4) makes the byte array fit for 16-bit and
    // 32-bit stores.
    alignas(4) std::array<std::uint8_t, EPSXMP_INFO_RESULT_BYTES> answer{};
    std::uint16_t types[2] = {0, 0};
    if (entries_.getInfo(answer.data(), EPSXMP_INFO_TYPE_IDS) != 1) {
      throw HostError(name + " answers wrong: VwGetInfo(7) gave no file types");
    }
    // Copied out with memcpy because reading the byte array through a uint16_t pointer would break
    // the aliasing rules. The order counts: 1504 must come first, then 1580.
    std::memcpy(types, answer.data(), sizeof types);
    if (types[0] != EPSXMP_TYPE_EPS_TIFF || types[1] != EPSXMP_TYPE_EPS) {
      throw HostError(name + " answers wrong: VwGetInfo(7) gave the file types " + std::to_string(types[0]) +
                      " and " + std::to_string(types[1]) + ", not 1504 and 1580");
    }
    // Without this, a module that answers 1 but writes nothing would have its first type id, 1504,
    // read back as the state size.
    answer.fill(0);
    std::uint16_t stateBytes = 0;
    if (entries_.getInfo(answer.data(), EPSXMP_INFO_STATE_BYTES) != 1) {
      throw HostError(name + " answers wrong: VwGetInfo(2) gave no state size");
    }
    std::memcpy(&stateBytes, answer.data(), sizeof stateBytes);
    if (stateBytes != kStateBytes) {
      throw HostError(name + " answers wrong: VwGetInfo(2) gave a state size of " +
                      std::to_string(stateBytes) + " bytes, not 304");
    }
    std::array<char, EPSXMP_BUILD_DATE_BYTES> date{};
    std::array<char, EPSXMP_BUILD_TIME_BYTES> time{};
    // The stamp is for information only: if either answer fails, buildStamp_ stays empty and the
    // module is still accepted.
    if (entries_.getInfo(date.data(), EPSXMP_INFO_BUILD_DATE) == 1 &&
        entries_.getInfo(time.data(), EPSXMP_INFO_BUILD_TIME) == 1) {
      // Ends both texts by force, so that building the string cannot run past the arrays if the
      // module left no terminator.
      date.back() = '\0';
      time.back() = '\0';
      buildStamp_ = std::string(date.data()) + " " + time.data();
    }
  } catch (...) {
    Unload(handle_);
    throw;
  }
}

// handle_ is never null here. Instances made from this module must be gone first, because their
// destructor calls freeProc inside the library.
Module::~Module() { Unload(handle_); }

std::filesystem::path DefaultModulePath() {
#if defined(_WIN32)
  std::wstring program(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size()));
    // When the buffer is too small the call fills it and returns its full size, so only a smaller
    // length means the path is complete. Otherwise the buffer doubles, from 260 characters to 520
    // and so on.
    if (length < program.size()) {
      program.resize(length);
      break;
    }
    program.resize(program.size() * 2);
  }
  return std::filesystem::path(program).parent_path() / L"epsxmp.dll";
#else
  std::error_code status;
  // The link names the running program itself, whatever the current folder is. If it cannot be
  // read, the search starts from the current folder.
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", status);
  const std::filesystem::path bin = status ? std::filesystem::path(".") : program.parent_path();
  // The install's layout, the build tree's, and beside the program (a copy of it among the
  // libraries, which its RPATH serves too).
  for (const char* relative : {EPSXMP_MODULE_FROM_BINDIR, "../lib/libepsxmp.so", "libepsxmp.so"}) {
    // Folds the dots in the text alone, without following links: /opt/x/bin/../lib/libepsxmp.so
    // becomes /opt/x/lib/libepsxmp.so. The first candidate that exists wins.
    std::filesystem::path candidate = (bin / relative).lexically_normal();
    if (std::filesystem::exists(candidate, status)) {
      return candidate;
    }
  }
  // Nothing was found, but a path is returned all the same, so that the Module constructor can
  // name it in its error.
  return (bin / "../lib/libepsxmp.so").lexically_normal();
#endif
}

}  // namespace epsxmp::refhost
