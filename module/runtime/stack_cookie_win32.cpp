// The stack cookie on Windows and the module's entry point, which chooses it.
//
// The compiler's stack protector compares each guarded frame with __stack_chk_guard. The
// cookie must be chosen once per process, when the module is loaded and before any guarded
// function runs. The mingw-w64 C runtime this module links has no cookie of its own to lend
// (no __security_cookie, and its DLL start-up does not initialise one), so the module's entry
// point does what the platform C runtime's DLL start-up does first: it seeds the cookie as
// __security_init_cookie does, then hands over to the C runtime's start-up, which runs the
// runtime's own initialisers and calls DllMain. The entry point is set at link time
// (--entry, top-level CMakeLists.txt).
#include <windows.h>

#include <cstdint>

namespace {

// The value an unset cookie holds; a cookie is never left at it.
constexpr std::uint64_t kDefaultCookie = 0x00002B992DDFA232ULL;
// The top 16 bits stay clear, as the platform's cookies keep them.
constexpr std::uint64_t kCookieMask = 0x0000FFFFFFFFFFFFULL;

}  // namespace

extern "C" {

// Read by every guarded function; written only below, before any of them runs.
std::uintptr_t __stack_chk_guard = kDefaultCookie;

// The C runtime's DLL start-up (dllcrt2.o): its initialisers, then DllMain.
BOOL WINAPI DllMainCRTStartup(HANDLE module, DWORD reason, LPVOID reserved);

// Runs before anything else of the module. Not guarded itself: the cookie changes under it.
__attribute__((no_stack_protector)) BOOL WINAPI EpsxmpDllStartup(HANDLE module, DWORD reason,
                                                                 LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH && __stack_chk_guard == kDefaultCookie) {
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    std::uint64_t cookie = (static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    cookie ^= GetCurrentThreadId();
    cookie ^= GetCurrentProcessId();
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    const auto ticks = static_cast<std::uint64_t>(counter.QuadPart);
    cookie ^= (ticks << 32) ^ ticks;
    cookie ^= reinterpret_cast<std::uintptr_t>(&cookie);  // where the loader put this stack
    cookie &= kCookieMask;
    __stack_chk_guard = cookie == kDefaultCookie || cookie == 0 ? kDefaultCookie + 1 : cookie;
  }
  return DllMainCRTStartup(module, reason, reserved);
}

}  // extern "C"
