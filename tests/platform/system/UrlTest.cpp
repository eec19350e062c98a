/*
 * Checks that the scheme is read in lower case, and that a blank, tab or NUL further on makes a
 * text unopenable.
 */
#include "platform/system/Url.h"

#include <gtest/gtest.h>

#include <string>

TEST(UrlTest, SchemesAndOpenableTexts) {
    // The 11 counts the NUL and the y after it; a plain literal would end at the NUL.
    struct Case {
        std::string text;
        const char* scheme;
        bool openable;
    } cases[] = {
        {"halvo://meet?cr=1", "halvo", true},
        {"Halvo-Test.2+x:rest", "halvo-test.2+x", true},
        {"halvo://meet?cr=a b", "halvo", false},
        {"halvo://meet?\tcr", "halvo", false},
        {std::string("halvo://x\0y", 11), "halvo", false},
        {"1abc://x", "", false},
        {"ha lvo://x", "", false},
        {":nothing", "", false},
        {"no scheme", "", false},
        {"", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::urlScheme(c.text), c.scheme) << c.text;
        EXPECT_EQ(platform::isOpenableUrl(c.text), c.openable) << c.text;
    }
}
