#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>

namespace sevenzip {

// Makes memory present ahead of its first write; false when it cannot. See SevenZipReader.
using PrepareMemory = std::function<bool(void* address, std::size_t size)>;

// The dictionary of a decoder that runs on a thread of its own, made present a bounded
// distance ahead of the decoder by the thread that reads its output, so that the decoding
// thread does not wait for the system to supply each new page of it.
//
// The decoder allocates through allocate() and release() on its thread; prepareAhead() runs
// on the reader's. Never prepares more than kLead bytes beyond what was decoded, so that a
// dictionary an archive declares but never fills stays unused memory.
class DictionaryPages {
public:
    // Blocks smaller than this are the decoder's state, not its dictionary.
    static constexpr std::size_t kSmallestDictionary = 1u << 20;
    static constexpr uint64_t kLead = 4u << 20;

    explicit DictionaryPages(PrepareMemory prepare) : mPrepare(std::move(prepare)) {}
    DictionaryPages(const DictionaryPages&) = delete;
    DictionaryPages& operator=(const DictionaryPages&) = delete;

    // Memory as malloc() and free() give it, the largest block remembered as the dictionary.
    void* allocate(std::size_t size);
    void release(void* block);

    // `decoded`: at least as many bytes as the decoder has written so far.
    void prepareAhead(uint64_t decoded);

private:
    PrepareMemory mPrepare;
    std::mutex mMutex;
    uint8_t* mDictionary = nullptr;
    std::size_t mSize = 0;
    std::size_t mPrepared = 0;
};

}  // namespace sevenzip
