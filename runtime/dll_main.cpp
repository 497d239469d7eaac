// The Windows start-up routine. The module builds no global state: the C runtime has already
// chosen the stack cookie by the time this runs, and there is nothing else to do.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE /*module*/, DWORD /*reason*/, LPVOID /*reserved*/) { return TRUE; }
