#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <system_error>

#include "Utilities/HashUtils.h"

namespace network {

// The SHA-256 of what a download to file wrote, made as the file is written: each write is
// read back from the file itself (never taken from the network's buffers) and hashed before
// the next one, so the digest is ready when the last byte lands and the file is never read a
// second time for it. The download's writer feeds it; its owner asks for the result once the
// download's final report came. Thread-safe. Memory does not grow with the file: the writer
// reads back in pieces of a fixed size.
//
// Errors: `sha256` returns a std::error_code holding the system's error number of the first
// read-back that failed (EIO, ENOMEM, ...), and ENODATA when nothing fed it (no file was
// written through it); the digest is defined if and only if the code is success.
class WrittenFileDigest {
public:
    WrittenFileDigest() = default;
    WrittenFileDigest(const WrittenFileDigest&) = delete;
    WrittenFileDigest& operator=(const WrittenFileDigest&) = delete;

    // For the writer: the bytes the file holds from `fileOffset` on, as read back, in order.
    // Bytes that do not follow on from those hashed so far (a write the writer skipped, or
    // one at an earlier offset) spoil the digest with ESPIPE: what is hashed is always one
    // run of the file from its start.
    void add(uint64_t fileOffset, const void* data, std::size_t count);
    // For the writer: the file was opened, empty; an empty file's digest is then the answer.
    void opened();
    // For the writer: a read-back failed with the system's `error`; the digest stays spoiled.
    void fail(std::error_code error);

    // The digest (lower-case hexadecimal) and how many bytes it covers.
    std::error_code sha256(std::string& digest, uint64_t& bytes);

private:
    std::mutex mMutex;
    Sha256Stream mStream;
    bool mOpened = false;
    uint64_t mBytes = 0;
    std::error_code mError;
    std::string mDigest;  // once finished
    bool mFinished = false;
};

}  // namespace network
