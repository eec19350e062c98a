/*
 * Checks that a saved argument list replaces the one processArguments() finds by itself, until an
 * empty save clears it.
 */
#include "platform/system/ProcessArguments.h"

#include <gtest/gtest.h>

TEST(ProcessArgumentsTest, SavedArgumentsWinOverTheKernelsCopy) {
    auto fromKernel = platform::processArguments();
    ASSERT_FALSE(fromKernel.empty());
    EXPECT_NE(fromKernel[0].find("PlatformTests"), std::string::npos);

    const char* argv[] = {"/Applications/Web.app/Contents/MacOS/web", "/silent", "true"};
    platform::saveProcessArguments(3, argv);
    EXPECT_EQ(platform::processArguments(), (std::vector<std::string>(argv, argv + 3)));

    // The clearing also keeps the made-up list from later tests in this process.
    platform::saveProcessArguments(0, nullptr);
    EXPECT_EQ(platform::processArguments(), fromKernel);
}
