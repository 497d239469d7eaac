#include "written_path.hpp"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace epsxmp::refhost {

namespace {

bool IsSeparator(char8_t c) { return c == u8'/' || c == u8'\\'; }

char8_t Lower(char8_t c) { return c >= u8'A' && c <= u8'Z' ? static_cast<char8_t>(c - u8'A' + u8'a') : c; }

bool SameLetters(std::u8string_view a, std::u8string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) {
      return false;
    }
  }
  return true;
}

// A DOS device name: the part before the first dot or colon, less trailing spaces, is a device,
// whatever follows ("aux.eps", "nul.tar.gz", "lpt1 .eps", "com1:"). COM0, LPT0 and the
// superscript digits are reserved in the newer lists; a name taken for a device by mistake is
// only opened by its "\\?\" path, which names the same file.
bool IsDeviceName(std::u8string_view name) {
  std::u8string_view base = name.substr(0, name.find_first_of(u8".:"));
  while (!base.empty() && base.back() == u8' ') {
    base.remove_suffix(1);
  }
  for (const std::u8string_view device : {u8"con", u8"prn", u8"aux", u8"nul", u8"conin$", u8"conout$"}) {
    if (SameLetters(base, device)) {
      return true;
    }
  }
  if (base.size() < 4 ||
      !(SameLetters(base.substr(0, 3), u8"com") || SameLetters(base.substr(0, 3), u8"lpt"))) {
    return false;
  }
  const std::u8string_view number = base.substr(3);
  return (number.size() == 1 && number[0] >= u8'0' && number[0] <= u8'9') || number == u8"\u00b9" ||
         number == u8"\u00b2" || number == u8"\u00b3";
}

// A path in the device or verbatim namespace ("\\.\", "\\?\", "\??\"): Win32 does not map its
// names to DOS devices, and the caller chose it.
bool IsNamespacePath(std::u8string_view text) {
  return text.size() >= 4 && IsSeparator(text[0]) && IsSeparator(text[3]) &&
         ((IsSeparator(text[1]) && (text[2] == u8'?' || text[2] == u8'.')) ||
          (text[1] == u8'?' && text[2] == u8'?'));
}

}  // namespace

bool WindowsWouldRewrite(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  if (IsNamespacePath(text)) {
    return false;
  }
  std::u8string_view last;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start;
    while (end < text.size() && !IsSeparator(text[end])) {
      ++end;
    }
    std::u8string_view component = std::u8string_view(text).substr(start, end - start);
    if (start == 0 && component.size() >= 2 && component[1] == u8':') {
      component.remove_prefix(2);  // "C:aux.eps", "C:.": the name after the drive
    }
    if (!component.empty()) {
      // Win32 drops trailing dots and spaces, but "." and ".." are steps, resolved by name.
      if (component != u8"." && component != u8".." &&
          (component.back() == u8'.' || component.back() == u8' ')) {
        return true;
      }
      last = component;
    }
    start = end + 1;
  }
  return !last.empty() && last != u8"." && last != u8".." && IsDeviceName(last);
}

#if defined(_WIN32)

namespace {

// Win32's own answer for names it leaves alone: a drive's current directory ("C:"), the
// current drive's root ("\").
std::wstring FullPathOf(const wchar_t* name) {
  std::wstring full(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = GetFullPathNameW(name, static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (size == 0) {
      return {};
    }
    if (size < full.size()) {
      full.resize(size);
      return full;
    }
    full.resize(size);
  }
}

std::wstring CurrentDirectory() {
  std::wstring current(MAX_PATH, L'\0');
  for (;;) {
    const DWORD size = GetCurrentDirectoryW(static_cast<DWORD>(current.size()), current.data());
    if (size == 0) {
      return {};
    }
    if (size < current.size()) {
      current.resize(size);
      return current;
    }
    current.resize(size);
  }
}

// Appends the components of text, taking "." and ".." by name as Win32 does; ".." stops at
// the root.
void AppendComponents(std::wstring_view text, std::vector<std::wstring>& parts) {
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find(L'\\', start), text.size());
    const std::wstring_view component = text.substr(start, end - start);
    if (component == L"..") {
      if (!parts.empty()) {
        parts.pop_back();
      }
    } else if (!component.empty() && component != L".") {
      parts.emplace_back(component);
    }
    start = end + 1;
  }
}

// The end of the share in "\\server\share\...", found from first (after the prefix).
std::size_t EndOfShare(std::wstring_view text, std::size_t first) {
  const std::size_t server = text.find(L'\\', first);
  return server == std::wstring_view::npos ? text.size()
                                           : std::min(text.find(L'\\', server + 1), text.size());
}

// The verbatim root ("\\?\C:" or "\\?\UNC\server\share") and the components of an absolute
// path; false when the current directory it is relative to cannot be told. Recursive once at
// most: the current directory is absolute.
bool Split(std::wstring text, std::wstring& root, std::vector<std::wstring>& parts) {
  for (wchar_t& c : text) {
    if (c == L'/') {
      c = L'\\';
    }
  }
  std::size_t rest = 0;
  const auto drive = [&text](std::size_t at) {
    return text.size() >= at + 2 && text[at + 1] == L':' &&
           ((text[at] >= L'a' && text[at] <= L'z') || (text[at] >= L'A' && text[at] <= L'Z'));
  };
  if (text.starts_with(L"\\\\?\\UNC\\")) {
    rest = EndOfShare(text, 8);
    root = text.substr(0, rest);
  } else if (text.starts_with(L"\\\\?\\") && drive(4)) {
    rest = 6;
    root = text.substr(0, rest);
  } else if (text.starts_with(L"\\\\")) {
    if (text.size() >= 4 && (text[2] == L'?' || text[2] == L'.') && text[3] == L'\\') {
      return false;  // a volume or device name: no root to add names to
    }
    rest = EndOfShare(text, 2);
    root = L"\\\\?\\UNC\\" + text.substr(2, rest - 2);
  } else if (drive(0) && text.size() > 2 && text[2] == L'\\') {
    rest = 2;
    root = L"\\\\?\\" + text.substr(0, 2);
  } else {
    // Relative to a drive's current directory ("C:x"), to the current drive ("\x"), or to
    // the current directory.
    const std::wstring base = drive(0)                  ? FullPathOf(text.substr(0, 2).c_str())
                              : text.starts_with(L'\\') ? FullPathOf(L"\\")
                                                        : CurrentDirectory();
    if (base.empty() ||
        !(base.starts_with(L"\\\\") || (base.size() > 2 && base[1] == L':' && base[2] == L'\\')) ||
        !Split(base, root, parts)) {
      return false;
    }
    rest = drive(0) ? 2 : 0;
  }
  AppendComponents(std::wstring_view(text).substr(rest), parts);
  return true;
}

std::wstring Joined(const std::wstring& root, const std::vector<std::wstring>& parts, std::size_t count) {
  std::wstring joined = root;
  for (std::size_t i = 0; i < count; ++i) {
    joined += L'\\';
    joined += parts[i];
  }
  if (count == 0) {
    joined += L'\\';
  }
  return joined;
}

bool IsDirectoryAt(const std::wstring& native) {
  const DWORD attributes = GetFileAttributesW(native.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

std::filesystem::path AsWritten(const std::filesystem::path& path) {
  std::wstring root;
  std::vector<std::wstring> parts;
  if (!WindowsWouldRewrite(path) || !Split(path.native(), root, parts)) {
    return path;
  }
  return Joined(root, parts, parts.size());
}

bool IsDirectory(const std::filesystem::path& path) { return IsDirectoryAt(AsWritten(path).native()); }

void CreateDirectories(const std::filesystem::path& path, std::error_code& status) {
  status.clear();
  std::wstring root;
  std::vector<std::wstring> parts;
  if (!WindowsWouldRewrite(path) || !Split(path.native(), root, parts)) {
    std::filesystem::create_directories(path, status);
    return;
  }
  // Each missing folder from the root down, by its verbatim name.
  for (std::size_t count = 1; count <= parts.size(); ++count) {
    const std::wstring folder = Joined(root, parts, count);
    if (IsDirectoryAt(folder)) {
      continue;
    }
    if (CreateDirectoryW(folder.c_str(), nullptr) == FALSE && !IsDirectoryAt(folder)) {
      status = std::error_code(static_cast<int>(GetLastError()), std::system_category());
      return;
    }
  }
}

#else

std::filesystem::path AsWritten(const std::filesystem::path& path) { return path; }

bool IsDirectory(const std::filesystem::path& path) {
  std::error_code status;
  return std::filesystem::is_directory(path, status);
}

void CreateDirectories(const std::filesystem::path& path, std::error_code& status) {
  status.clear();
  std::filesystem::create_directories(path, status);
}

#endif

}  // namespace epsxmp::refhost
