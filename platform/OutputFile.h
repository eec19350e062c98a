#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <system_error>

namespace platform {

// A file opened to be written: created owner-only (0600) when absent, made owner-only when
// it is already there and belongs to this process's user, and refused when the path's last
// component is a symbolic link, so a planted link never redirects the write nor has its
// target's mode changed. The file stays open, and closed to child processes, for the
// object's life.
//
// Writers that can only open files by name (the HTTP library's file streams) reopen it
// through reopenPath(), which names this very file while the object lives, even if the
// original path is renamed or replaced meanwhile. Thread-safe once made; writes from two
// threads at once are not ordered.
//
// Errors: every operation returns a std::error_code holding the system's error number
// (std::system_category()); an out argument is defined if and only if the code is success,
// except the count of bytes a write reports, which is defined either way.
class OutputFile {
public:
    enum class Mode {
        Replace,  // emptied when present: an older, longer file never keeps a stale tail
        Append,   // kept; every write goes to its end
    };

    // Opens the file to replace its content (ELOOP when the last component is a symbolic
    // link).
    static std::error_code open(const std::string& path, std::unique_ptr<OutputFile>& file);
    static std::error_code open(const std::string& path, Mode mode, std::unique_ptr<OutputFile>& file);

    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    const std::string& path() const { return mPath; }
    std::string reopenPath() const;

    // Writes all `size` bytes (interrupted and short writes are continued); ENOSPC when the
    // system took fewer bytes without saying why. `written` tells how many bytes went out.
    std::error_code write(const char* data, std::size_t size, std::size_t& written);
    // The file's size now.
    std::error_code size(int64_t& bytes) const;

private:
    OutputFile(std::string path, int descriptor) : mPath(std::move(path)), mDescriptor(descriptor) {}

    std::string mPath;
    int mDescriptor;
};

}  // namespace platform
