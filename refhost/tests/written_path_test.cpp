// Which names Win32 would open as another file or a device, and the verbatim paths that open
// them as written.
#include "refhost/hostlib/written_path.hpp"

#include <gtest/gtest.h>

#include <string>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace epsxmp::refhost {
namespace {

// Checks first, on every platform, which names WindowsWouldRewrite flags: a device name counts
// only as the last component and whatever its extension, a trailing dot or space in any component.
// Names that already start with a verbatim or device prefix are not flagged. On Windows a second
// test compares AsWritten's results with paths built from the process's current directory.
TEST(WrittenPath, TellsTheNamesThatWin32WouldReadAsADeviceOrTrim) {
  for (const char* name : {"aux.eps",     "dir/AUX",    "Nul.tar.gz", "con",          "prn.eps",
                           "com1.eps",    "COM9",       "lpt1.x.eps", "lpt1 .eps",    "com\xc2\xb9.eps",
                           "LPT\xc2\xb3", "conin$",     "aux:stream", "C:aux.eps",    "dot.eps.",
                           "space.eps ",  "dir./x.eps", "dir /x.eps", "a\\b.\\c.eps", "..."}) {
    EXPECT_TRUE(WindowsWouldRewrite(std::u8string(reinterpret_cast<const char8_t*>(name)))) << name;
  }
  for (const char* name : {"plain.eps", "auxiliary.eps", "aux/x.eps", "com10.eps", "comx.eps", "lpt.eps",
                           "nul_.eps", "x.aux", "./x.eps", "../x.eps", "a/./b/../c.eps", "dir/", "C:", "C:.",
                           R"(\\?\C:\aux.eps)", R"(\\.\COM1)", "//./nul", R"(\??\C:\dot.)", ".eps"}) {
    EXPECT_FALSE(WindowsWouldRewrite(std::u8string(reinterpret_cast<const char8_t*>(name)))) << name;
  }
}

#if defined(_WIN32)

std::wstring CurrentDirectory() {
  std::wstring current(32768, L'\0');
  // The call returns the length without the terminating null, so this trims the buffer to the
  // path; a failure returns 0 and leaves it empty, which the size check in the test catches.
  current.resize(GetCurrentDirectoryW(static_cast<DWORD>(current.size()), current.data()));
  return current;
}

TEST(WrittenPath, AVerbatimPathResolvesStepsByNameAndKeepsEveryName) {
  const std::wstring here = CurrentDirectory();
  ASSERT_GE(here.size(), 3U);
  // The expected paths need a drive letter, so a current directory on a network share stops the
  // test here.
  ASSERT_EQ(here.substr(1, 2), L":\\");
  std::wstring parent = here.substr(0, here.find_last_of(L'\\'));
  if (parent.size() == 2) {
    parent += L'\\';
  }
  const std::wstring drive = here.substr(0, 2);
  const std::wstring separated = here.back() == L'\\' ? here : here + L'\\';
  struct Case {
    std::wstring path;
    std::wstring expected;
  };
  // Steps go but names stay: in \a\.\b.\com1.eps the lone dot is dropped while b. keeps its own.
  // Steps above the root stop there, so C:\..\..\con.eps becomes \\?\C:\con.eps. Paths that need
  // no rewriting come back unchanged, even relative ones.
  for (const Case& c : {
           Case{L"aux.eps", L"\\\\?\\" + separated + L"aux.eps"},
           Case{L"x/../dot.eps.", L"\\\\?\\" + separated + L"dot.eps."},
           Case{L"..\\nul.eps", L"\\\\?\\" + (parent.back() == L'\\' ? parent : parent + L'\\') + L"nul.eps"},
           Case{L"\\a\\.\\b.\\com1.eps", L"\\\\?\\" + drive + L"\\a\\b.\\com1.eps"},
           Case{L"C:/x//y/prn", L"\\\\?\\C:\\x\\y\\prn"},
           Case{L"C:\\..\\..\\con.eps", L"\\\\?\\C:\\con.eps"},
           Case{L"\\\\server\\share\\d\\aux.eps", L"\\\\?\\UNC\\server\\share\\d\\aux.eps"},
           Case{L"//server/share/dot.", L"\\\\?\\UNC\\server\\share\\dot."},
           Case{L"C:\\x\\plain.eps", L"C:\\x\\plain.eps"},
           Case{L"plain.eps", L"plain.eps"},
           Case{L"\\\\.\\COM1", L"\\\\.\\COM1"},
           Case{L"\\\\?\\C:\\x\\aux.eps", L"\\\\?\\C:\\x\\aux.eps"},
       }) {
    EXPECT_EQ(AsWritten(c.path).native(), c.expected) << std::filesystem::path(c.path).string();
  }
  // Relative to the current drive's own current directory.
  EXPECT_EQ(AsWritten(drive + L"aux.eps").native(), L"\\\\?\\" + separated + L"aux.eps");
}

#endif

}  // namespace
}  // namespace epsxmp::refhost
