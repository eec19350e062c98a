#pragma once

#include <cstddef>
#include <cstdint>

namespace sevenzip {

// One stream inside a folder's decoding: a packed stream of the archive or a coder's output.
// Sources stack on each other, each pulling from the ones below it.
class ByteSource {
public:
    virtual ~ByteSource() = default;

    // Puts up to `size` (more than 0) bytes into `buffer`. `got` 0 means the stream has ended.
    // False after recording the failure in the reading's DecodeContext; nothing more may be
    // read then.
    virtual bool read(uint8_t* buffer, std::size_t size, std::size_t& got) = 0;
};

}  // namespace sevenzip
