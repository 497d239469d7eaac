// Loads the filter module at run time and fetches its entries through VwGetRtns, as any host
// that knows only the public headers would.
#pragma once

#include <epsxmp/epsxmp.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace epsxmp::refhost {

// A host-side failure with a message fit for the user: it names the module or file.
class HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The interface version the host asks for: the last version step of the entry table.
inline constexpr std::uint16_t kInterfaceVersion = EPSXMP_INTERFACE_VERSION;
inline constexpr std::uint16_t kStateBytes = EPSXMP_STATE_BYTES;

// The module's entries, from its entry table.
struct ModuleEntries {
  decltype(&VwStreamOpen) streamOpen;
  decltype(&VwStreamSection) streamSection;
  decltype(&VwStreamRead) streamRead;
  decltype(&VwGetInfo) getInfo;
  decltype(&VwLocalUp) localUp;
  decltype(&VwLocalDown) localDown;
  decltype(&VwAllocProc) allocProc;
  decltype(&VwFreeProc) freeProc;
  decltype(&VwSetUser) setUser;
  decltype(&VwSetSoRtn) setSoRtn;
  decltype(&VwStreamClose) streamClose;
};

class Module {
 public:
  // Loads the module and checks it before use: it exports VwGetRtns, its entry table for
  // version 30 holds every entry the host calls and nothing beyond slot 35, VwGetInfo(7)
  // answers the type ids 1504 and 1580 and VwGetInfo(2) the state size 304. Throws HostError
  // naming the path when the module is missing, cannot be loaded or answers wrong.
  explicit Module(const std::filesystem::path& path);
  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  Module(Module&&) = delete;
  Module& operator=(Module&&) = delete;

  [[nodiscard]] const ModuleEntries& entries() const noexcept { return entries_; }
  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  // The build stamp of VwGetInfo 8 and 9, "Mmm dd yyyy hh:mm:ss".
  [[nodiscard]] const std::string& buildStamp() const noexcept { return buildStamp_; }

 private:
  std::filesystem::path path_;
  void* handle_ = nullptr;
  ModuleEntries entries_{};
  std::string buildStamp_;
};

// Where the epsxmp command finds the module by default: ../lib/libepsxmp.so from the
// program's folder (the install's lib/), else libepsxmp.so beside the program; on Windows
// epsxmp.dll beside epsxmp.exe.
std::filesystem::path DefaultModulePath();

}  // namespace epsxmp::refhost
