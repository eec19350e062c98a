/*
 * Has the kernel fault in a range for writing through madvise, starting over when a signal
 * interrupts the call.
 */
#include "platform/system/Memory.h"

#include <cerrno>
#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

// Since Linux 5.14; older headers lack the name.
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

namespace platform {

std::error_code prepareForWriting(void* address, std::size_t size) {
    if (size == 0) return {};
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    // madvise refuses a start that is not page-aligned but rounds the length up itself: with
    // 4096-byte pages, address 0x12345 and size 0x100 become 0x12000 and length 0x445.
    const uintptr_t begin = reinterpret_cast<uintptr_t>(address) & ~(page - 1);
    const uintptr_t end = reinterpret_cast<uintptr_t>(address) + size;
    for (;;) {
        if (::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE) == 0) return {};
        if (errno != EINTR) return std::error_code(errno, std::system_category());
    }
}

}  // namespace platform
