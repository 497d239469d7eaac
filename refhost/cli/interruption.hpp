// SIGINT, SIGTERM and SIGHUP (on Windows Ctrl-C, Ctrl-Break and the console's closing) end the
// run cleanly: the temporary files of extractions are removed, no file is left half-written
// under its final name, and the process ends with the signal's status.
//
// The signals are blocked in every thread and taken by one thread of their own, which removes
// the registered temporary files under the same lock that Publish renames them under, so a
// file is either whole under its final name or gone.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace epsxmp::cli::interruption {

// Starts taking the signals. Call before any other thread is started.
void Install();

// A temporary file to remove when the run is interrupted.
void Register(const std::filesystem::path& temporary);
void Unregister(const std::filesystem::path& temporary);

// Renames a registered temporary file to its final name, never replacing a file that exists,
// and unregisters it. False with the reason in *error ("it already exists", or the run was
// interrupted).
bool Publish(const std::filesystem::path& temporary, const std::filesystem::path& final, std::string* error);

}  // namespace epsxmp::cli::interruption
