#pragma once

#include <memory>
#include <string>
#include <system_error>

namespace platform {

// A file opened to be written from its first byte: created owner-only (0600) when absent,
// emptied when present, and refused when the path's last component is a symbolic link, so
// an older, longer file never keeps a stale tail and a planted link never redirects the
// write. The file stays open, and closed to child processes, for the object's life.
//
// Writers that can only open files by name (the HTTP library's file streams) reopen it
// through reopenPath(), which names this very file while the object lives, even if the
// original path is renamed or replaced meanwhile. Thread-safe once made.
//
// Errors: open returns a std::error_code holding the system's error number
// (std::system_category()); the open file comes back through the out argument, which is
// defined if and only if the code is success.
class OutputFile {
public:
    // Opens the file (ELOOP when the last component is a symbolic link).
    static std::error_code open(const std::string& path, std::unique_ptr<OutputFile>& file);

    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    const std::string& path() const { return mPath; }
    std::string reopenPath() const;

private:
    OutputFile(std::string path, int descriptor) : mPath(std::move(path)), mDescriptor(descriptor) {}

    std::string mPath;
    int mDescriptor;
};

}  // namespace platform
