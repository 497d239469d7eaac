// SIGINT, SIGTERM and SIGHUP (on Windows Ctrl-C, Ctrl-Break and the console's closing) end the
// run cleanly: the named temporary files of extractions are removed, no file is left
// half-written under its final name, and the process ends with the signal's status. A signal
// the caller ignored (nohup, trap '' INT) is left ignored.
//
// The signals are blocked in every thread and taken by one thread of their own, which removes
// the registered temporary files under the same lock that they are made and named under, so a
// file is either whole under its final name or gone, and none is made once they were removed.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

namespace epsxmp::cli::interruption {

// Starts taking the signals. Call before any other thread is started.
void Install();

// Makes a named temporary file with create() and registers it for removal, under the lock the
// removal takes; create's result. Once the run is interrupted it makes nothing and does not
// return: the process is ending with the signal's status (so does Publish).
bool CreateRegistered(const std::filesystem::path& temporary, const std::function<bool()>& create);
void Unregister(const std::filesystem::path& temporary);

// Gives a whole file its final name with name() (which never replaces a file), under the same
// lock; a registered temporary (when not empty) is unregistered once named. False with
// name()'s reason in *error.
bool Publish(const std::filesystem::path& temporary, const std::function<bool(std::string*)>& name,
             std::string* error);

}  // namespace epsxmp::cli::interruption
