#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "products/web-installer/SevenZip/ByteSource.h"

namespace sevenzip {

// A source read through a buffer of its own, for a coder that takes its input a few bytes
// at a time.
class InputWindow {
public:
    InputWindow(std::unique_ptr<ByteSource> source, std::size_t capacity)
        : mSource(std::move(source)), mData(capacity) {}

    // Makes at least one byte available unless the stream has ended; false when the source
    // failed.
    bool fill() {
        if (mPosition < mEnd || mEnded) return true;
        std::size_t got = 0;
        if (!mSource->read(mData.data(), mData.size(), got)) return false;
        mPosition = 0;
        mEnd = got;
        if (got == 0) mEnded = true;
        return true;
    }

    const uint8_t* current() const { return mData.data() + mPosition; }
    std::size_t available() const { return mEnd - mPosition; }
    void consume(std::size_t count) { mPosition += count; }
    bool ended() const { return mEnded && mPosition == mEnd; }

private:
    std::unique_ptr<ByteSource> mSource;
    std::vector<uint8_t> mData;
    std::size_t mPosition = 0;
    std::size_t mEnd = 0;
    bool mEnded = false;
};

}  // namespace sevenzip
