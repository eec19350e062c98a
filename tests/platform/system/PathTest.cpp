/*
 * Pins down the purely textual path helpers with tables of inputs and expected results. The paths
 * need not exist, and repeated or trailing separators are the main edge cases.
 */
#include "platform/system/Path.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace path = platform::path;

TEST(PathTest, TakesPathsApartLikeTheSystemTools) {
    struct Case {
        const char* path;
        const char* parent;
        const char* last;
        const char* trimmed;
    } cases[] = {
        {"/opt/Halvo.app", "/opt", "Halvo.app", "/opt/Halvo.app"},
        {"/opt/Halvo.app//", "/opt", "Halvo.app", "/opt/Halvo.app"},
        {"/opt//Halvo.app", "/opt", "Halvo.app", "/opt//Halvo.app"},
        {"/Halvo.app", "/", "Halvo.app", "/Halvo.app"},
        {"/", "/", "/", "/"},
        {"///", "/", "/", "/"},
        {"Halvo.app", ".", "Halvo.app", "Halvo.app"},
        {"a/b", "a", "b", "a/b"},
        {"", ".", "", ""},
    };
    // Trimming touches only the end: "/opt//Halvo.app" keeps its inner double separator, though
    // its parent is "/opt". A path of separators alone shrinks to "/", not to nothing.
    for (const Case& c : cases) {
        EXPECT_EQ(path::parentOf(c.path), c.parent) << c.path;
        EXPECT_EQ(path::lastComponent(c.path), c.last) << c.path;
        EXPECT_EQ(path::withoutTrailingSeparators(c.path), c.trimmed) << c.path;
    }
    EXPECT_EQ(path::components("//a/b//c/"), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(path::join("/opt", "Halvo.app"), "/opt/Halvo.app");
    // Separators on both sides of the seam become one, and an empty first part adds none.
    EXPECT_EQ(path::join("/opt/", "/Halvo.app"), "/opt/Halvo.app");
    EXPECT_EQ(path::join("", "Halvo.app"), "Halvo.app");
}

TEST(PathTest, BelowIsJudgedComponentByComponent) {
    struct Case {
        const char* path;
        const char* folder;
        bool below;
    } cases[] = {
        {"/a/b/c", "/a/b", true}, {"/a/b/c", "/a/b/", true}, {"/a//b/c", "/a/b", true}, {"/a/bc", "/a/b", false},
        {"/a/b", "/a/b", false},  {"/a", "/", true},         {"a/b", "/a", false},      {"/a/b", "", false},
    };
    // A plain prefix test would put "/a/bc" below "/a/b". A folder is not below itself, and
    // nothing is below an empty folder.
    for (const Case& c : cases) EXPECT_EQ(path::isBelow(c.path, c.folder), c.below) << c.path << " in " << c.folder;
}
