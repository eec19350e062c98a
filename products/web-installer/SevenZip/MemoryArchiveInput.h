#pragma once

#include <algorithm>
#include <cstring>

#include "products/web-installer/SevenZip/IArchiveInput.h"

// An archive held in memory by its owner, who keeps it alive while it is read.
class MemoryArchiveInput : public IArchiveInput {
public:
    MemoryArchiveInput(const void* data, std::size_t size)
        : mData(static_cast<const unsigned char*>(data)), mSize(size) {}

    int64_t readAt(uint64_t offset, void* buffer, std::size_t size, int&) override {
        if (offset >= mSize) return 0;
        const std::size_t count = std::min<uint64_t>(size, mSize - offset);
        std::memcpy(buffer, mData + offset, count);
        return static_cast<int64_t>(count);
    }
    uint64_t size() const override { return mSize; }

private:
    const unsigned char* mData;
    std::size_t mSize;
};
