/*
 * Carries one reading's archive access and its first failure. Reads go through peekAt(), which
 * holds the shared lock for its whole loop; readAt() adds the byte count and readExactly() turns a
 * short read into a failure. Contexts made from a parent share its input, lock and counter, but
 * each records its own error.
 */
#include "products/web-installer/SevenZip/DecodeContext.h"

#include <cstring>

namespace sevenzip {

DecodeContext::DecodeContext(IArchiveInput& input, std::function<int()> cancel, PrepareMemory prepareMemory)
    : mInput(std::make_shared<SharedInput>(input)),
      mCancel(std::move(cancel)),
      mPrepareMemory(std::move(prepareMemory)) {}

DecodeContext::DecodeContext(DecodeContext& parent, std::function<int()> cancel)
    : mInput(parent.mInput), mCancel(std::move(cancel)), mPrepareMemory(parent.mPrepareMemory) {}

bool DecodeContext::cancelled() {
    if (mError == SevenZipError::Cancelled) return true;
    if (!mCancel || mCancel() == 0) return false;
    fail(SevenZipError::Cancelled, "cancelled");
    return true;
}

bool DecodeContext::fail(SevenZipError code, std::string detail, int systemError) {
    // Only the first failure is kept, so one that follows from it cannot hide the cause.
    if (mError == SevenZipError::None) {
        mError = code;
        mDetail = std::move(detail);
        mSystemError = systemError;
    }
    return false;
}

bool DecodeContext::readAt(uint64_t offset, void* buffer, std::size_t size, std::size_t& got) {
    if (!peekAt(offset, buffer, size, got)) return false;
    mInput->bytesRead.fetch_add(got, std::memory_order_relaxed);
    return true;
}

bool DecodeContext::peekAt(uint64_t offset, void* buffer, std::size_t size, std::size_t& got) {
    got = 0;
    auto* bytes = static_cast<unsigned char*>(buffer);
    int error = 0;
    bool readFailed = false;
    {
        std::lock_guard<std::mutex> turn(mInput->turn);
        while (got < size) {
            // The input may deliver less than asked: with 100 wanted and 60 delivered, the next
            // pass asks for 40 at offset + 60. Zero ends the loop as the archive's end, a negative
            // count as a failure.
            const int64_t count = mInput->input.readAt(offset + got, bytes + got, size - got, error);
            if (count <= 0) {
                readFailed = count < 0;
                break;
            }
            got += static_cast<std::size_t>(count);
        }
    }
    if (readFailed)
        return fail(SevenZipError::Read, std::string("cannot read the archive: ") + std::strerror(error), error);
    return true;
}

bool DecodeContext::readExactly(uint64_t offset, void* buffer, std::size_t size) {
    std::size_t got = 0;
    if (!readAt(offset, buffer, size, got)) return false;
    if (got < size) return fail(SevenZipError::InputEnd, "the archive ends before its data");
    return true;
}

}  // namespace sevenzip
