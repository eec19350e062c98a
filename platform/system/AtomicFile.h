#pragma once

#include <cstddef>
#include <string>
#include <system_error>

// Replacing a file's whole content in one step, for small files that must never be seen
// half written (keys, state).
//
// Errors: the operation returns a std::error_code holding the system's error number
// (std::system_category()); success is the empty code. Nothing throws; any thread.
namespace platform {

class AtomicFile {
public:
    AtomicFile() = delete;

    // Writes the bytes to a new file beside `path`, created with `mode` (the umask does not
    // apply), flushes it to the disk and renames it over `path`. A reader sees the old content
    // or the new, never a mix; on failure `path` is as it was and the new file is gone. A
    // symbolic link at `path` is replaced, never written through. The folder must exist.
    static std::error_code replace(const std::string& path, const void* data, std::size_t size, unsigned mode = 0600);
};

}  // namespace platform
