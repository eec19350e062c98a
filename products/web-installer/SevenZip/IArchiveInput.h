#pragma once

#include <cstddef>
#include <cstdint>

// The bytes of an archive, read at any offset. Used by one thread at a time.
class IArchiveInput {
public:
    virtual ~IArchiveInput() = default;

    // Reads up to `size` bytes at `offset`: the count read (0 only at or past the end), or -1
    // with `error` set to the system's error number.
    virtual int64_t readAt(uint64_t offset, void* buffer, std::size_t size, int& error) = 0;
    // The archive's size in bytes, fixed while it is read.
    virtual uint64_t size() const = 0;
};
