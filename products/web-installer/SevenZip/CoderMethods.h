#pragma once

#include <cstdint>
#include <string>

namespace sevenzip {

// How the reader decodes a coder of a folder, by its method identifier.
enum class MethodKind {
    Copy,           // stored bytes
    Lzma,           // LZMA with the size known from the folder
    Lzma2,          // LZMA2
    BranchOrDelta,  // a branch converter or the delta filter that liblzma decodes
    Riscv,          // the RISC-V branch converter, decoded by our own code
    Bcj2,           // the x86 four-stream branch converter, decoded by our own code
    Unsupported,    // anything else: encryption, PPMd, deflate, bzip2, zstd...
};

struct Method {
    MethodKind kind = MethodKind::Unsupported;
    // liblzma's filter identifier for BranchOrDelta.
    uint64_t filterId = 0;
    // Inputs the coder takes (BCJ2 four, every other one).
    uint32_t inStreams = 1;
};

Method methodOf(uint64_t methodId);

// The method's usual name ("LZMA2", "ARM64", "7zAES"...) or, when unknown, its identifier
// in hexadecimal, for messages.
std::string methodName(uint64_t methodId);

}  // namespace sevenzip
