// What the scanner asks of the system: where the module lies, paths from the C interface, the
// files behind a descriptor and behind a buffer in memory, and the processors a batch may use.
#include "scanner.hpp"

#include "refhost/hostlib/file_source.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#if defined(_WIN32)
#include <io.h>
#include <windows.h>
#else
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace epsxmp::scanner {

namespace {

// The code is one of the system's own: GetLastError on Windows, errno elsewhere. system_category
// reads each in its platform's numbering.
std::string SystemMessage(int code) { return std::system_category().message(code); }

// "Bad file descriptor" on every system: a descriptor is the C runtime's, whatever it holds.
std::string BadDescriptor() { return std::generic_category().message(EBADF); }

}  // namespace

#if defined(_WIN32)

namespace {

// A null source stays null, so a failed OpenHandle reaches the caller as a null stream and
// make_unique never gets an empty source.
std::unique_ptr<refhost::FileStream> Stream(std::unique_ptr<refhost::FileSource> source) {
  return source ? std::make_unique<refhost::FileStream>(std::move(source)) : nullptr;
}

}  // namespace

// A non-empty EPSXMP_MODULE wins. Otherwise the module is looked for in the folder of the binary
// that contains this function, which need not be the folder of the running program.
std::filesystem::path DefaultModulePath() {
  const wchar_t* fromEnvironment = _wgetenv(L"EPSXMP_MODULE");
  if (fromEnvironment != nullptr && *fromEnvironment != L'\0') {
    return fromEnvironment;
  }
  HMODULE self = nullptr;
  // The function's own address identifies the binary it was loaded from. The reference count is
  // left unchanged, so there is no handle to release afterwards.
  if (GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&DefaultModulePath), &self) == 0) {
    return L"epsxmp.dll";
  }
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    // A name that does not fit is cut and the buffer's full size is returned, so only a length
    // below the size proves the name whole. With MAX_PATH at 260 the buffer grows to 520, then
    // 1040.
    const DWORD length = GetModuleFileNameW(self, name.data(), static_cast<DWORD>(name.size()));
    if (length == 0) {
      return L"epsxmp.dll";
    }
    if (length < name.size()) {
      name.resize(length);
      break;
    }
    name.resize(name.size() * 2);  // cut short: a longer name
  }
  return std::filesystem::path(name).parent_path() / L"epsxmp.dll";
}

// nullopt means that the text is not valid UTF-8. An empty text is a valid empty path and has to
// be answered first, because MultiByteToWideChar fails on a length of 0 and would make it look
// invalid.
std::optional<std::filesystem::path> PathFromUtf8(const char* text) {
  const int size = static_cast<int>(std::char_traits<char>::length(text));
  if (size == 0) {
    return std::filesystem::path();
  }
  // The first call only counts the wide characters. As size leaves out the terminator, count does
  // too, and the string gets no stray zero at its end.
  const int count = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, size, nullptr, 0);
  if (count <= 0) {
    return std::nullopt;
  }
  std::wstring wide(static_cast<std::size_t>(count), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, size, wide.data(), count);
  return std::filesystem::path(std::move(wide));
}

DescriptorFile::DescriptorFile(int fd, EpsxmpScanResult& result) noexcept : fd_(fd) {
  if (fd < 0 || _get_osfhandle(fd) == -1) {
    Fail(result, EPSXMP_SCAN_E_OPEN, BadDescriptor());
    return;
  }
  ready_ = true;
}

std::unique_ptr<refhost::FileStream> DescriptorFile::Open(std::string* error) const {
  // Asked again here, because the caller may have closed the descriptor since the constructor
  // checked it.
  auto* shared = reinterpret_cast<HANDLE>(_get_osfhandle(fd_));
  if (shared == INVALID_HANDLE_VALUE) {
    *error = BadDescriptor();
    return nullptr;
  }
  HANDLE own = nullptr;
  if (GetFileType(shared) == FILE_TYPE_DISK) {
    // A file object of its own: reads at offsets through the caller's would move its position.
    own = ReOpenFile(shared, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     FILE_FLAG_SEQUENTIAL_SCAN);
    if (own == INVALID_HANDLE_VALUE) {
      *error = SystemMessage(static_cast<int>(GetLastError()));
      return nullptr;
    }
  } else {
    // A pipe or a device is read as it comes, as the caller would read it.
    HANDLE process = GetCurrentProcess();
    // The duplicate is a handle of its own, so closing it leaves the caller's open.
    if (!DuplicateHandle(process, shared, process, &own, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      *error = SystemMessage(static_cast<int>(GetLastError()));
      return nullptr;
    }
  }
  return Stream(refhost::FileSource::OpenHandle(own, error));
}

// file_ is set only once all the bytes are copied, so ready() cannot report a partly filled file.
// The constructor is noexcept, so running out of memory has to become a result here.
MemoryFile::MemoryFile(const void* bytes, std::size_t size, EpsxmpScanResult& result) noexcept {
  try {
    std::string error;
    std::unique_ptr<refhost::TempFile> file = refhost::TempFile::Create(&error);
    if (file && file->Append({static_cast<const std::uint8_t*>(bytes), size}, &error)) {
      file_ = std::move(file);
      return;
    }
    Fail(result, EPSXMP_SCAN_E_MEMORY, "cannot copy the bytes into a temporary file: " + error);
  } catch (const std::bad_alloc&) {
    Fail(result, EPSXMP_SCAN_E_MEMORY, "out of memory");
  }
}

MemoryFile::~MemoryFile() = default;

bool MemoryFile::ready() const noexcept { return file_ != nullptr; }

// Call only when ready() is true: file_ is dereferenced unchecked.
std::unique_ptr<refhost::FileStream> MemoryFile::Open(std::string* error) const {
  void* reader = file_->ReaderHandle(error);
  return reader != nullptr ? Stream(refhost::FileSource::OpenHandle(reader, error)) : nullptr;
}

// Counts the processors this process may run on, not those of the machine: an affinity mask of
// 0x0F gives 4.
unsigned ProcessorsAvailable() noexcept {
  DWORD_PTR process = 0;
  DWORD_PTR system = 0;
  // Both masks are 0 when the process's threads span several processor groups.
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) != 0 && process != 0) {
    return static_cast<unsigned>(std::popcount(static_cast<std::uint64_t>(process)));
  }
  // The count is 0 on failure, and a batch needs at least one thread.
  return std::max<unsigned>(GetActiveProcessorCount(ALL_PROCESSOR_GROUPS), 1);
}

#else

unsigned ProcessorsAvailable() noexcept {
  // A set as large as the kernel's: sched_getaffinity fails with EINVAL while it is smaller.
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) {
      break;
    }
    // The size is rounded up to whole mask words, so the same byte count must go to the call and
    // to CPU_COUNT_S.
    const std::size_t bytes = CPU_ALLOC_SIZE(cpus);
    const bool got = sched_getaffinity(0, bytes, set) == 0;
    const int count = got ? CPU_COUNT_S(bytes, set) : 0;
    // errno is read before CPU_FREE, which could overwrite it.
    const bool tooSmall = !got && errno == EINVAL;
    CPU_FREE(set);
    if (count > 0) {
      return static_cast<unsigned>(count);
    }
    // Only a set that is too small is worth another round, since a larger one cures no other
    // error.
    if (!tooSmall) {
      break;
    }
  }
  // hardware_concurrency may return 0 when the number is unknown.
  return std::max(std::thread::hardware_concurrency(), 1U);
}

std::filesystem::path DefaultModulePath() {
  const char* fromEnvironment = std::getenv("EPSXMP_MODULE");
  if (fromEnvironment != nullptr && *fromEnvironment != '\0') {
    return fromEnvironment;
  }
  Dl_info info{};
  // dladdr gives the file that the function's address was loaded from, the counterpart of the
  // module handle on Windows.
  if (dladdr(reinterpret_cast<void*>(&DefaultModulePath), &info) == 0 || info.dli_fname == nullptr) {
    return "libepsxmp.so";
  }
  return std::filesystem::path(info.dli_fname).parent_path() / "libepsxmp.so";
}

// File names are plain bytes here, so nothing is converted or checked and the result is never
// nullopt.
std::optional<std::filesystem::path> PathFromUtf8(const char* text) { return std::filesystem::path(text); }

DescriptorFile::DescriptorFile(int fd, EpsxmpScanResult& result) noexcept : fd_(fd) {
  // F_GETFD reads only the descriptor's flags, so the check neither reads data nor moves the
  // position.
  if (fd < 0 || fcntl(fd, F_GETFD) == -1) {
    Fail(result, EPSXMP_SCAN_E_OPEN, BadDescriptor());
    return;
  }
  ready_ = true;
}

// Opening a regular file through /proc gives a new open file with its own position, so reading it
// does not move the caller's. The descriptor must still be open at this point.
std::unique_ptr<refhost::FileStream> DescriptorFile::Open(std::string* error) const {
  return refhost::FileStream::Open("/proc/self/fd/" + std::to_string(fd_), error);
}

MemoryFile::MemoryFile(const void* bytes, std::size_t size, EpsxmpScanResult& result) noexcept
    : fd_(memfd_create("epsxmp-memory", MFD_CLOEXEC)) {
  if (fd_ < 0) {
    Fail(result, EPSXMP_SCAN_E_MEMORY, "cannot make an in-memory file: " + SystemMessage(errno));
    return;
  }
  std::string error;
  // On failure the descriptor is closed and set to -1 at once: ready() then reports false and the
  // destructor does not close it a second time.
  if (!refhost::WriteAll(fd_, {static_cast<const std::uint8_t*>(bytes), size}, &error)) {
    Fail(result, EPSXMP_SCAN_E_MEMORY, "cannot fill an in-memory file: " + error);
    close(fd_);
    fd_ = -1;
  }
}

MemoryFile::~MemoryFile() {
  if (fd_ >= 0) {
    close(fd_);
  }
}

bool MemoryFile::ready() const noexcept { return fd_ >= 0; }

// Writing left fd_'s position at the end of the data. A fresh open starts at 0, so each stream
// reads from the first byte.
std::unique_ptr<refhost::FileStream> MemoryFile::Open(std::string* error) const {
  return refhost::FileStream::Open("/proc/self/fd/" + std::to_string(fd_), error);
}

#endif

}  // namespace epsxmp::scanner
