// Paths that name the file as written. Win32 rewrites some names before the file system sees
// them: a last component that is a DOS device name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with any
// extension) opens the device, and a trailing dot or space is dropped from every component, so
// "aux.eps" reads the AUX device and "dot.eps." reads "dot.eps". A "\\?\" path bypasses that
// rewriting; the host opens such names by one. Elsewhere (and on other systems) a path is used
// as it is.
#pragma once

#include <filesystem>
#include <system_error>

namespace epsxmp::refhost {

// Whether Win32's rules would open another file, or a device, for this path.
bool WindowsWouldRewrite(const std::filesystem::path& path);

// On Windows: the absolute "\\?\" form of a path that Win32 would rewrite ("\\?\UNC\..." for a
// share), made without Win32's rewriting ("." and ".." are resolved by name, as Win32 does);
// any other path is returned unchanged, and so is every path on other systems.
std::filesystem::path AsWritten(const std::filesystem::path& path);

// Through AsWritten: whether the path is a directory (following links), and makes a directory
// with its missing parents.
bool IsDirectory(const std::filesystem::path& path);
void CreateDirectories(const std::filesystem::path& path, std::error_code& status);

}  // namespace epsxmp::refhost
