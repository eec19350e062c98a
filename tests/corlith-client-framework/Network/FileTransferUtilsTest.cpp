#include "Network/FileTransferUtils.h"

#include <gtest/gtest.h>

namespace {

TEST(FileTransferUtilsTest, ProgressIsTruncatedAndNeverReaches100) {
    struct Case {
        uint64_t done;
        uint64_t moved;
        uint64_t total;
        int32_t percent;
    };
    const Case cases[] = {
        {0, 0, 0, 1},     {500, 500, 0, 1},   {50, 0, 100, 50},  {98, 1, 100, 99}, {100, 0, 100, 99},
        {1, 0, 3, 33},    {0, 65536, 131072, 50}, {200, 0, 100, 99},
        // Far past the total: the percentage does not fit 32 bits, and must not wrap.
        {50000000000ull, 0, 1, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.done << "+" << c.moved << "/" << c.total);
        EXPECT_EQ(c.percent, FileTransferUtils::calculateProgressPercent(c.done, c.moved, c.total));
    }
}

}  // namespace
