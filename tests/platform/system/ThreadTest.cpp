#include "platform/system/Thread.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "tests/platform/system/support/FolderReadFailure.h"

// The threads are listed from /proc: a list that could not be read whole is no shorter list.
TEST(ThreadTest, ThreadsThatCouldNotBeListedWholeAreNoList) {
    std::vector<int> ids;
    ASSERT_FALSE(platform::thread::listIds(ids));
    EXPECT_FALSE(ids.empty());

    testing_support::ScopedFolderReadFailure failing({1, EIO, "/proc/self/task"});
    std::vector<int> cut;
    EXPECT_EQ(platform::thread::listIds(cut), std::errc::io_error);
    EXPECT_TRUE(cut.empty());
}
