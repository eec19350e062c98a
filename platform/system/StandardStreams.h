#pragma once

#include <string>
#include <system_error>

// Where the process's standard output and standard error go. Redirecting affects the
// whole process and every thread at once; call it during start-up.
//
// Errors: the redirections return a std::error_code holding the system's error number
// (std::system_category()); their work, if any, comes back through the out argument, which
// is defined if and only if the code is success.
namespace platform {

// Makes standard output and error write to the end of the file at `path`, creating it
// owner-only when missing and never truncating it, and gives the descriptor that stays open
// for the capture (pass it to endCapture). Fails when the file cannot be opened or the
// streams cannot be redirected (they are then left as they were).
std::error_code captureStandardStreams(const std::string& path, int& descriptor);

// Sends standard output and error to the null device.
std::error_code discardStandardStreams();

// Closes the descriptor that captureStandardStreams returned; -1 is ignored. Standard
// output and error keep writing to the file through their own descriptors.
void endCapture(int descriptor);

}  // namespace platform
