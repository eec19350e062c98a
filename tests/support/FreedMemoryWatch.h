#pragma once

// Sees secrets that reach the allocator unwiped. A test binary that links
// tests/support/FreedMemoryWatch.cpp has its global allocation functions replaced by plain
// malloc/free that hand every freed block to noteFreedBlock; while a FreedMemoryWatch lives on
// the freeing thread, each such block is searched for the watch's secret.

#include <cstddef>
#include <cstring>
#include <string>

namespace testsupport {

inline thread_local const std::string* tWatchedSecret = nullptr;
inline thread_local int tSightings = 0;

inline void noteFreedBlock(const void* block, std::size_t size) {
    const std::string* secret = tWatchedSecret;
    if (secret == nullptr || secret->empty() || size < secret->size()) return;
    const auto* bytes = static_cast<const char*>(block);
    for (std::size_t i = 0; i + secret->size() <= size; ++i) {
        if (std::memcmp(bytes + i, secret->data(), secret->size()) == 0) {
            ++tSightings;
            return;
        }
    }
}

// Counts the freed blocks that still hold `secret` while it lives.
class FreedMemoryWatch {
public:
    explicit FreedMemoryWatch(const std::string& secret) {
        tSightings = 0;
        tWatchedSecret = &secret;
    }
    ~FreedMemoryWatch() { tWatchedSecret = nullptr; }
    FreedMemoryWatch(const FreedMemoryWatch&) = delete;
    FreedMemoryWatch& operator=(const FreedMemoryWatch&) = delete;
    int sightings() const { return tSightings; }
};

}  // namespace testsupport
