// Loading and unloading the module at run time, as a host that finds it by name does. This
// program does not link the module; it links the three host libraries, which the module binds
// to when it loads.
#include "refhost/bramble/bramble.h"
#include "refhost/juniper/juniper.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace {

#if defined(_WIN32)
using LibraryHandle = HMODULE;
LibraryHandle Load() { return LoadLibraryA("epsxmp.dll"); }
bool Unload(LibraryHandle module) { return FreeLibrary(module) != 0; }
bool Loaded() { return GetModuleHandleA("epsxmp.dll") != nullptr; }
void* Find(LibraryHandle module, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(module, name));
}
#else
using LibraryHandle = void*;
LibraryHandle Load() { return dlopen("libepsxmp.so", RTLD_NOW | RTLD_LOCAL); }
bool Unload(LibraryHandle module) { return dlclose(module) == 0; }
bool Loaded() {
  void* module = dlopen("libepsxmp.so", RTLD_NOW | RTLD_NOLOAD);
  if (module != nullptr) {
    dlclose(module);
  }
  return module != nullptr;
}
void* Find(LibraryHandle module, const char* name) { return dlsym(module, name); }
#endif

// The start-up routine answers every notification with success and does nothing a host can
// see: no call of a host service, nothing left behind when the module is unloaded.
TEST(ModuleStartup, LoadsSeesThreadsAndUnloadsTwice) {
  const std::uint32_t optionQueries = BrambleOptionQueries();
  const std::uint32_t overrunQueries = JuniperOverrunQueries();
  ASSERT_FALSE(Loaded());
  for (int round = 0; round < 2; ++round) {
    LibraryHandle module = Load();  // Windows: fails unless DllMain answers the process attach with 1
    ASSERT_NE(module, nullptr) << "round " << round;
    using GetInfo = std::int32_t (*)(void*, std::uint16_t);
    auto getInfo = reinterpret_cast<GetInfo>(Find(module, "VwGetInfo"));
    ASSERT_NE(getInfo, nullptr);
    std::uint16_t size = 0;
    // Thread attach and detach notifications while the module is loaded.
    std::thread worker([&] { EXPECT_EQ(getInfo(&size, 2), 1); });
    worker.join();
    EXPECT_EQ(size, 304);
    EXPECT_TRUE(Unload(module));
    EXPECT_FALSE(Loaded()) << "round " << round << ": the module stayed loaded";
  }
  EXPECT_EQ(BrambleOptionQueries(), optionQueries);
  EXPECT_EQ(JuniperOverrunQueries(), overrunQueries);
}

}  // namespace
