#pragma once

#include <memory>
#include <string>
#include <system_error>

#include <cpprest/streams.h>

namespace network {

class WrittenFileDigest;

// The file a download to file writes, put in place only when the download succeeds.
class DownloadFileStream {
public:
    DownloadFileStream() = delete;

    // A byte output stream on a new, private file beside `path` (same folder, owner-only,
    // created exclusively): `path` itself is not touched until commitFileOutputStream, so a
    // failed download leaves the file that was there as it was, and two downloads to one
    // path never write into one file. A folder or a symbolic link at `path` is refused. Each
    // write is done when its task is returned. When the file cannot be made the task ends
    // with a std::system_error carrying the system's reason, seen when the caller takes the
    // task's result; a failed write or close ends its task the same way.
    //
    // With `digest` set, each write is read back from the file as soon as it landed and fed to
    // it (a read-back that fails spoils the digest with the system's reason; the write stands).
    static pplx::task<Concurrency::streams::ostream> openFileOutputStream(
        const std::string& path, std::shared_ptr<WrittenFileDigest> digest = nullptr);

    // Closes the stream and renames the file it wrote over its `path`, replacing whatever was
    // there (never writing through it). False with `error` set when the file could not be
    // closed or put in place; it is then still there for discardFileOutputStream.
    static bool commitFileOutputStream(const Concurrency::streams::ostream& stream, std::error_code& error);

    // Closes the stream and removes the file it wrote, when the stream came from
    // openFileOutputStream and that file is still where it was made (anything put there since
    // is left alone); `path` is never touched. False with `error` set when nothing was removed
    // for another reason than the file being gone already.
    static bool discardFileOutputStream(const Concurrency::streams::ostream& stream, std::error_code& error);
};

}  // namespace network
