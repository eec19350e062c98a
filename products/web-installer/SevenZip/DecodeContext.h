#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "products/web-installer/SevenZip/DictionaryPages.h"
#include "products/web-installer/SevenZip/IArchiveInput.h"
#include "products/web-installer/SevenZip/SevenZipError.h"

namespace sevenzip {

// What the parts of one archive reading share: the input, the cancellation poll, the first
// failure and the count of archive bytes read. Each context is used by one thread; a decoder
// running on a thread of its own has a context of its own made from the reading's.
class DecodeContext {
public:
    DecodeContext(IArchiveInput& input, std::function<int()> cancel, PrepareMemory prepareMemory = nullptr);
    // For a decoder on another thread than `parent`'s: it reads the same input, the two
    // contexts' reads taking turns, and its reads count in the parent's bytesRead(). Its
    // failure and its poll are its own; it prepares memory as the parent does. `parent`
    // outlives it.
    DecodeContext(DecodeContext& parent, std::function<int()> cancel);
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
    // As readAt, but not counted in bytesRead(): a look at bytes the decoding reads again.
    bool peekAt(uint64_t offset, void* buffer, std::size_t size, std::size_t& got);
    // Exactly `size` bytes at `offset`; InputEnd when the archive ends first.
    bool readExactly(uint64_t offset, void* buffer, std::size_t size);

    // How memory a decoding thread is about to write is made present ahead of it; may be empty.
    const PrepareMemory& prepareMemory() const { return mPrepareMemory; }

    uint64_t archiveSize() const { return mInput->size; }
    // Archive bytes read so far, headers and packed data alike, by this context and every
    // context made from it.
    uint64_t bytesRead() const { return mInput->bytesRead.load(std::memory_order_relaxed); }

private:
    // The input as the contexts of one reading share it: the input is used by one thread at a
    // time.
    struct SharedInput {
        explicit SharedInput(IArchiveInput& input) : input(input), size(input.size()) {}
        IArchiveInput& input;
        const uint64_t size;
        std::mutex turn;
        std::atomic<uint64_t> bytesRead{0};
    };

    std::shared_ptr<SharedInput> mInput;
    std::function<int()> mCancel;
    PrepareMemory mPrepareMemory;
    SevenZipError mError = SevenZipError::None;
    int mSystemError = 0;
    std::string mDetail;
};

}  // namespace sevenzip
