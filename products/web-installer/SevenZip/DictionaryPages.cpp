/*
 * Tracks the largest big block a decoder allocates and prepares it in steps as decoding advances.
 * The mutex keeps release() from freeing the block while prepareAhead() works on it.
 */
#include "products/web-installer/SevenZip/DictionaryPages.h"

#include <algorithm>
#include <cstdlib>

namespace sevenzip {

void* DictionaryPages::allocate(std::size_t size) {
    void* block = std::malloc(size);
    if (block && size >= kSmallestDictionary) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (size > mSize) {
            mDictionary = static_cast<uint8_t*>(block);
            mSize = size;
            mPrepared = 0;
        }
    }
    return block;
}

void DictionaryPages::release(void* block) {
    if (block && block == mDictionary) {
        // Waits for a preparation of it in progress.
        std::lock_guard<std::mutex> lock(mMutex);
        mDictionary = nullptr;
        mSize = 0;
        mPrepared = 0;
    }
    std::free(block);
}

void DictionaryPages::prepareAhead(uint64_t decoded) {
    if (!mPrepare) return;
    std::lock_guard<std::mutex> lock(mMutex);
    if (!mDictionary) return;
    // With a 16 MiB dictionary and 1 MiB decoded the target is 5 MiB; at 2 MiB decoded only the
    // sixth MiB is prepared.
    const std::size_t target = static_cast<std::size_t>(std::min<uint64_t>(mSize, decoded + kLead));
    if (target <= mPrepared) return;
    if (mPrepare(mDictionary + mPrepared, target - mPrepared)) {
        mPrepared = target;
    } else {
        // One refusal turns preparation off for good.
        mPrepare = nullptr;
    }
}

}  // namespace sevenzip
