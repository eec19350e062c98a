#include "platform/system/Memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

// Memory prepared while another thread writes it keeps every byte written, before and during
// the preparation; so does memory never written, which stays zero.
TEST(MemoryTest, PreparingKeepsWhatThePagesHold) {
    constexpr std::size_t kSize = 16u << 20;
    std::vector<uint8_t> block(kSize);
    for (std::size_t i = 0; i < kSize / 2; i += 4096) block[i] = static_cast<uint8_t>(i >> 12);
    std::atomic<bool> writing{true};
    std::thread writer([&] {
        for (std::size_t i = kSize / 2; i < kSize; i += 4096) block[i + 1] = 0xA5;
        writing = false;
    });
    EXPECT_FALSE(platform::prepareForWriting(block.data() + 1, kSize - 1));
    writer.join();
    EXPECT_FALSE(writing);
    for (std::size_t i = 0; i < kSize / 2; i += 4096) ASSERT_EQ(block[i], static_cast<uint8_t>(i >> 12)) << i;
    for (std::size_t i = kSize / 2; i < kSize; i += 4096) {
        ASSERT_EQ(block[i], 0) << i;
        ASSERT_EQ(block[i + 1], 0xA5) << i;
    }
    EXPECT_FALSE(platform::prepareForWriting(block.data(), 0));
}
