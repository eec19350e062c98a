#include "platform/system/Uuid.h"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

using Id = std::array<unsigned char, 16>;

Id next() {
    unsigned char bytes[16];
    platform::generateRandomUuid(bytes);
    Id id;
    std::memcpy(id.data(), bytes, sizeof(bytes));
    return id;
}

// Identifiers come from bytes drawn ahead per thread: every one is new, across threads and
// across many draws, and each is a version-4 UUID of the RFC 4122 variant.
TEST(UuidTest, IdentifiersAreUniqueAcrossThreadsAndDraws) {
    std::mutex mutex;
    std::set<Id> seen;
    size_t made = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            std::vector<Id> mine;
            for (int i = 0; i < 1000; ++i) mine.push_back(next());
            std::lock_guard<std::mutex> lock(mutex);
            for (const Id& id : mine) {
                EXPECT_EQ(id[6] & 0xF0, 0x40);
                EXPECT_EQ(id[8] & 0xC0, 0x80);
                seen.insert(id);
                ++made;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(seen.size(), made);
}

// A child made by fork does not hand out the identifiers its parent still holds drawn.
TEST(UuidTest, AForkedChildDrawsItsOwnIdentifiers) {
    next();  // the parent now holds bytes drawn ahead
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const Id id = next();
        const ssize_t written = ::write(pipeEnds[1], id.data(), id.size());
        ::_exit(written == static_cast<ssize_t>(id.size()) ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    Id childId{};
    const ssize_t got = ::read(pipeEnds[0], childId.data(), childId.size());
    ::close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, static_cast<ssize_t>(childId.size()));
    EXPECT_NE(next(), childId);
}

}  // namespace
