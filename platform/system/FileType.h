#pragma once

#include <string>
#include <system_error>

// What kind of file a path holds, in the words of the system's file-type tool
// ("/usr/bin/file -b -- <path>": "ELF 64-bit LSB pie executable, x86-64, ...",
// "Mach-O 64-bit arm64 executable, ..."). The tool is started directly, never through a
// shell, with the path as one argument after "--", so no character of the path can change
// what runs; the brief form (-b) keeps the path itself out of the answer. The caller's
// thread waits until the tool has ended; its whole output is read as it comes, so an output
// of any size cannot stall it. Nothing throws; callable from any thread.
//
// Errors: describeFileType returns a std::error_code holding the system's error number
// (std::system_category()); the description comes back through the out argument, which is
// defined if and only if the code is success.
namespace platform {

struct FileTypeDescription {
    // How the tool ended, in the terms the framework reports.
    enum class Termination {
        Exit = 1,    // it exited; exitStatus holds its status
        Signal = 2,  // a signal ended it; exitStatus holds the signal number
    };
    Termination termination = Termination::Exit;
    int exitStatus = -1;
    // Everything the tool wrote to its standard output.
    std::string output;

    bool succeeded() const { return termination == Termination::Exit && exitStatus == 0; }
};

// Runs the tool on `path`; fails only when the tool could not be started (ENOENT when it
// is missing, EACCES when it may not be run, ...).
std::error_code describeFileType(const std::string& path, FileTypeDescription& description);

// Points describeFileType at another program taking the same arguments; empty goes back to
// "/usr/bin/file".
void setFileTypeToolForTesting(const std::string& program);

}  // namespace platform
