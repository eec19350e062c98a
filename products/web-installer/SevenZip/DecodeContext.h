#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "products/web-installer/SevenZip/IArchiveInput.h"
#include "products/web-installer/SevenZip/SevenZipError.h"

namespace sevenzip {

// What the parts of one archive reading share: the input, the cancellation poll, the first
// failure and the count of archive bytes read. Used by one thread.
class DecodeContext {
public:
    DecodeContext(IArchiveInput& input, std::function<int()> cancel);
    DecodeContext(const DecodeContext&) = delete;
    DecodeContext& operator=(const DecodeContext&) = delete;

    // Asks the poll whether to stop. Once it said stop it is not asked again: the failure is
    // recorded as Cancelled and every later call answers true at once.
    bool cancelled();

    // Records a failure unless one is recorded already, and answers false so that a caller
    // can end with `return context.fail(...)`.
    bool fail(SevenZipError code, std::string detail, int systemError = 0);
    bool failed() const { return mError != SevenZipError::None; }
    SevenZipError error() const { return mError; }
    int systemError() const { return mSystemError; }
    const std::string& detail() const { return mDetail; }

    // Reads up to `size` bytes at `offset` (fewer only at the archive's end), counting them as
    // read. False after recording Read when the system failed.
    bool readAt(uint64_t offset, void* buffer, std::size_t size, std::size_t& got);
    // Exactly `size` bytes at `offset`; InputEnd when the archive ends first.
    bool readExactly(uint64_t offset, void* buffer, std::size_t size);

    uint64_t archiveSize() const { return mArchiveSize; }
    // Archive bytes read so far, headers and packed data alike.
    uint64_t bytesRead() const { return mBytesRead; }

private:
    IArchiveInput& mInput;
    const uint64_t mArchiveSize;
    std::function<int()> mCancel;
    uint64_t mBytesRead = 0;
    SevenZipError mError = SevenZipError::None;
    int mSystemError = 0;
    std::string mDetail;
};

}  // namespace sevenzip
