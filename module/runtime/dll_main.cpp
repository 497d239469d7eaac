// The Windows start-up routine. The module builds no global state: by the time this runs the
// stack cookie has been chosen (stack_cookie_win32.cpp) and the C runtime has run its own
// initialisers, and there is nothing else to do, on any reason.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD /*reason*/, LPVOID /*reserved*/) { return TRUE; }
