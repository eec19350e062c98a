#pragma once

#include <string>

#include <cpprest/streams.h>

namespace network {

// Opens the target file of a download to file.
class HttpRequestManagerStreamHelper {
public:
    HttpRequestManagerStreamHelper() = delete;

    // A byte output stream on the file, written from its first byte: the file is created
    // owner-only when absent and emptied when present (so a shorter download never leaves
    // the tail of an older file behind), and a symbolic link at the path is refused. When
    // the file cannot be opened the task ends with a std::system_error carrying the system's
    // reason, seen when the caller takes the task's result.
    static pplx::task<Concurrency::streams::ostream> openFileOutputStream(const std::string& path);
};

}  // namespace network
