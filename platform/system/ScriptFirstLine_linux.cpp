/*
 * Fetches the first bytes of an already open program file and leaves judging them to
 * parseScriptFirstLine.
 */
#include "platform/system/ScriptFirstLine.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

int readScriptFirstLine(int file, ScriptFirstLine& line) {
    // Reopened for reading through the descriptor, so the file read is the one judged.
    const std::string self = "/proc/self/fd/" + std::to_string(file);
    // O_NONBLOCK keeps a named pipe from blocking the open, and the new descriptor leaves the
    // caller's position alone.
    const int readable = open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (readable < 0) return errno;
    char head[kScriptHeadBytes];
    std::size_t got = 0;
    int error = 0;
    while (got < sizeof head) {
        // May give less than asked, so reading goes on until the buffer is full or the file ends.
        const ssize_t read = pread(readable, head + got, sizeof head - got, static_cast<off_t>(got));
        if (read < 0 && errno == EINTR) continue;
        if (read < 0) error = errno;
        if (read <= 0) break;
        got += static_cast<std::size_t>(read);
    }
    close(readable);
    if (error) return error;
    return parseScriptFirstLine(std::string_view(head, got), line);
}

}  // namespace platform
