#pragma once

#include <string>

// Where the process's standard output and standard error go. Redirecting affects the
// whole process and every thread at once; call it during start-up.
namespace platform {

// Makes standard output and error write to the end of the file at `path`, creating it
// owner-only when missing and never truncating it. Returns the descriptor that stays open
// for the capture (pass it to endCapture), or -1 when the file cannot be opened or the
// streams cannot be redirected (they are then left as they were).
int captureStandardStreams(const std::string& path);

// Sends standard output and error to the null device. False when it cannot be opened.
bool discardStandardStreams();

// Closes the descriptor that captureStandardStreams returned; -1 is ignored. Standard
// output and error keep writing to the file through their own descriptors.
void endCapture(int descriptor);

}  // namespace platform
