/*
 * Pins down how level names map to numbers and back: parsing ignores letter case and yields 0 for
 * text it does not know, such as "Warning" or "Err", while 0 and 8, just outside the range, print
 * as "Unknown".
 */
#include <gtest/gtest.h>

#include "Core/RootLoggerLevel.h"

using corlith::RootLoggerLevel;

TEST(RootLoggerLevelTest, NamesRoundTrip) {
    struct Case {
        const char* text;
        int level;
    } cases[] = {
        {"Trace", 1},   {"debug", 2}, {"INFO", 3},    {"wArN", 4}, {"Error", 5},
        {"Private", 6}, {"test", 7},  {"Warning", 0}, {"", 0},     {"Err", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RootLoggerLevel::toLevel(c.text), c.level) << c.text;
    }
    EXPECT_EQ(RootLoggerLevel::toString(RootLoggerLevel::Warn), "Warn");
    EXPECT_EQ(RootLoggerLevel::toString(static_cast<RootLoggerLevel::Level>(0)), "Unknown");
    EXPECT_EQ(RootLoggerLevel::toString(static_cast<RootLoggerLevel::Level>(8)), "Unknown");
}
