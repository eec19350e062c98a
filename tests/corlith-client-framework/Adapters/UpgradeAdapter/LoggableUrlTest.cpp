#include "Adapters/UpgradeAdapter/LoggableUrl.h"

#include <gtest/gtest.h>

TEST(LoggableUrl, DropsWhatCanCarryASignature) {
    struct Case {
        const char* url;
        const char* shown;
    };
    const Case cases[] = {
        {"https://cdn.halvo.test/a/Halvo.7z", "https://cdn.halvo.test/a/Halvo.7z"},
        {"https://cdn.halvo.test/Halvo.7z?Signature=abc&Expires=1", "https://cdn.halvo.test/Halvo.7z"},
        {"https://cdn.halvo.test/Halvo.7z#part", "https://cdn.halvo.test/Halvo.7z"},
        {"https://user:token@cdn.halvo.test:8443/Halvo.7z?x=1", "https://cdn.halvo.test:8443/Halvo.7z"},
        {"https://cdn.halvo.test/a@b/Halvo.7z", "https://cdn.halvo.test/a@b/Halvo.7z"},
        {"https://cdn.halvo.test?x=@y", "https://cdn.halvo.test"},
        {"not a url?token=1", "not a url"},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(transport::LoggableUrl::of(c.url), c.shown);
    }
}
