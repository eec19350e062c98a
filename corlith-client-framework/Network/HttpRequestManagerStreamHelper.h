#pragma once

#include <string>
#include <system_error>

#include <cpprest/streams.h>

namespace network {

// Opens the target file of a download to file.
class HttpRequestManagerStreamHelper {
public:
    HttpRequestManagerStreamHelper() = delete;

    // A byte output stream on the file, written from its first byte: the file is created
    // owner-only when absent and emptied when present (so a shorter download never leaves
    // the tail of an older file behind), and a symbolic link at the path is refused. The
    // stream writes to the file it opened, whatever the path names later, and each write is
    // done when its task is returned. When the file cannot be opened the task ends with a
    // std::system_error carrying the system's reason, seen when the caller takes the task's
    // result; a failed write or close ends its task the same way.
    static pplx::task<Concurrency::streams::ostream> openFileOutputStream(const std::string& path);

    // Closes the stream and removes the file it wrote, when the stream came from
    // openFileOutputStream and its path still names that file (anything put there since is
    // left alone). False with `error` set when nothing was removed for another reason than
    // the file being gone already.
    static bool discardFileOutputStream(const Concurrency::streams::ostream& stream, std::error_code& error);
};

}  // namespace network
