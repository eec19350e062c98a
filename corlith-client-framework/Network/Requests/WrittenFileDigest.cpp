/*
 * Keeps a running hash under one mutex: pieces must follow on from each other, the first error
 * sticks, and the first successful request for the digest closes the hash.
 */
#include "Network/Requests/WrittenFileDigest.h"

#include <cerrno>

namespace network {

void WrittenFileDigest::opened() {
    std::lock_guard<std::mutex> lock(mMutex);
    mOpened = true;
}

void WrittenFileDigest::add(uint64_t fileOffset, const void* data, std::size_t count) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mError) return;
    // With 100 bytes hashed, offset 100 is accepted; 0 or 200 spoils the digest, and so does a
    // piece added once the digest was made.
    if (mFinished || fileOffset != mBytes) {
        mError = std::error_code(ESPIPE, std::system_category());
        return;
    }
    mStream.update(data, count);
    mBytes += count;
}

void WrittenFileDigest::fail(std::error_code error) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mError) mError = error;
}

std::error_code WrittenFileDigest::sha256(std::string& digest, uint64_t& bytes) {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mError) return mError;
    if (!mOpened) return std::error_code(ENODATA, std::system_category());
    if (!mFinished) {
        // The stream is finished once; later calls answer from mDigest.
        const std::optional<std::string> made = mStream.finish();
        if (!made) return std::error_code(ENOMEM, std::system_category());
        mDigest = *made;
        mFinished = true;
    }
    digest = mDigest;
    bytes = mBytes;
    return {};
}

}  // namespace network
