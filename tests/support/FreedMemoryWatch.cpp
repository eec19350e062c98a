// The global allocation functions of a test binary that watches freed memory: plain
// malloc/free, with every freed block handed to testsupport::noteFreedBlock.

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "tests/support/FreedMemoryWatch.h"

namespace {

// Each block carries its size in a header, so that the unsized delete, which the standard
// library's own code calls, can search it too. The header keeps the alignment of max_align_t.
constexpr std::size_t kHeader = alignof(std::max_align_t) > sizeof(std::size_t) ? alignof(std::max_align_t)
                                                                                : sizeof(std::size_t);

// Both deletes end here; the sized one does not call the unsized one, which the compiler would
// take for a delete of memory that came from malloc.
void releaseBlock(void* block) noexcept {
    if (block == nullptr) return;
    auto* raw = static_cast<unsigned char*>(block) - kHeader;
    std::size_t size = 0;
    std::memcpy(&size, raw, sizeof(size));
    testsupport::noteFreedBlock(block, size);
    std::free(raw);
}

}  // namespace

void* operator new(std::size_t size) {
    auto* raw = static_cast<unsigned char*>(std::malloc(kHeader + size));
    if (raw == nullptr) throw std::bad_alloc();
    std::memcpy(raw, &size, sizeof(size));
    return raw + kHeader;
}

void operator delete(void* block) noexcept { releaseBlock(block); }

void operator delete(void* block, std::size_t) noexcept { releaseBlock(block); }
