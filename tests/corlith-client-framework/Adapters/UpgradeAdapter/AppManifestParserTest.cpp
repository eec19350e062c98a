#include "Adapters/UpgradeAdapter/AppManifestParser.h"

#include <string>

#include <cpprest/json.h>
#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"

using transport::AppManifestParser;

namespace {

web::json::value json(const std::string& text) { return web::json::value::parse(text); }

web::json::value checkBackIn(const std::string& duration) {
    web::json::value document;
    document["checkBack"]["in"] = web::json::value::string(duration);
    return document;
}

TEST(AppManifestParser, ReadsAWholeManifest) {
    const web::json::value document = json(R"({
        "manifest": {
            "version": "44.1.0.100", "model": "macos", "urgent": true,
            "packageLocation": "https://cdn.halvo.test/Halvo.7z?sig=abc",
            "checksum": "ABCDEF", "compatibilityVersion": 7,
            "components": [
                {"name": "min", "version": "40.0", "tags": ["min-version", 3, "x"],
                 "location": "https://cdn.halvo.test/min.7z", "checksum": "0011"},
                "not an object"
            ],
            "unknown": {"ignored": true}
        },
        "processingInfo": {"releaseName": "spring"}
    })");
    AppManifestInfo info;
    info.components.push_back(ManifestComponent{"earlier", "", {}, "", ""});

    ASSERT_TRUE(AppManifestParser::extractInfo(document, info));

    EXPECT_EQ(info.version, "44.1.0.100");
    EXPECT_EQ(info.model, "macos");
    EXPECT_TRUE(info.urgent);
    EXPECT_EQ(info.packageLocation, "https://cdn.halvo.test/Halvo.7z?sig=abc");
    EXPECT_EQ(info.checksum, "ABCDEF");
    EXPECT_EQ(info.compatibilityVersion, 7u);
    EXPECT_EQ(info.releaseName, "spring");
    ASSERT_EQ(info.components.size(), 3u);
    EXPECT_EQ(info.components[0].name, "earlier");
    EXPECT_EQ(info.components[1].name, "min");
    EXPECT_EQ(info.components[1].version, "40.0");
    EXPECT_EQ(info.components[1].tags, (std::vector<std::string>{"min-version", "x"}));
    EXPECT_EQ(info.components[1].location, "https://cdn.halvo.test/min.7z");
    EXPECT_EQ(info.components[1].checksum, "0011");
    EXPECT_EQ(info.components[2].name, "");
    EXPECT_TRUE(info.components[2].tags.empty());
    EXPECT_EQ(info.checkBackIn, 0);
}

TEST(AppManifestParser, MissingOrMistypedKeysLeaveTheirFields) {
    struct Case {
        const char* name;
        const char* document;
        bool read;
        uint64_t compatibilityVersion;
        const char* version;
    };
    const Case cases[] = {
        {"no manifest", R"({"checkBack": {"in": "PT1H"}})", false, 0, ""},
        {"manifest is a string", R"({"manifest": "x"})", true, 0, ""},
        {"manifest is a number", R"({"manifest": 3})", true, 0, ""},
        {"compatibility 7", R"({"manifest": {"compatibilityVersion": 7}})", true, 7, ""},
        {"compatibility -1", R"({"manifest": {"compatibilityVersion": -1}})", true, 0, ""},
        {"compatibility 7.5", R"({"manifest": {"compatibilityVersion": 7.5}})", true, 0, ""},
        {"compatibility as text", R"({"manifest": {"compatibilityVersion": "7"}})", true, 0, ""},
        {"version as a number", R"({"manifest": {"version": 44}})", true, 0, ""},
        {"components not an array", R"({"manifest": {"version": "1", "components": {}}})", true, 0, "1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppManifestInfo info;
        EXPECT_EQ(AppManifestParser::extractInfo(json(c.document), info), c.read);
        EXPECT_EQ(info.compatibilityVersion, c.compatibilityVersion);
        EXPECT_EQ(info.version, c.version);
        EXPECT_TRUE(info.components.empty());
        EXPECT_EQ(info.releaseName, "");
    }
}

TEST(AppManifestParser, CheckBackDurations) {
    struct Case {
        const char* text;
        int64_t milliseconds;
    };
    const Case cases[] = {
        {"PT", 0},
        {"P1D", 0},
        {"P1DT", 86400000},
        {"PT1H30M", 5400000},
        {"PT90S", 90000},
        {"P2DT3H4M5S", 183845000},
        {"xyzP1DT2H", 93600000},
        {"PxP1DT", 86400000},
        {"PT1.5S", 0},
        {"pt1h", 0},
        {"P1W", 0},
        {"P1Y2M", 0},
        {"PT1M1H", 0},
        {"PT1H ", 0},
        {"PT1HX", 0},
        {"", 0},
        // Beyond 64 bits, as a count or as milliseconds.
        {"PT99999999999999999999S", 0},
        {"P999999999999DT", 0},
        {"P106751991168DT", 0},
        {"P106751991167DT8H", 0},
        {"P106751991167DT", 9223372036828800000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(AppManifestParser::parseWhen(checkBackIn(c.text)), c.milliseconds);
    }
}

TEST(AppManifestParser, DurationLogLines) {
    testsupport::LogCapture log;
    AppManifestParser::parseWhen(json("{}"));
    AppManifestParser::parseWhen(json(R"({"checkBack": {"in": 5}})"));
    AppManifestParser::parseWhen(checkBackIn("P1W"));
    AppManifestParser::parseWhen(checkBackIn("PT99999999999999999999S"));
    AppManifestParser::parseWhen(checkBackIn("PT90S"));

    EXPECT_EQ(log.messagesWith("Upgrade json does not contain checkBack").size(), 2u);
    EXPECT_EQ(log.messagesWith("failed to parse iso8601 duration: "),
              (std::vector<std::string>{"failed to parse iso8601 duration: P1W"}));
    EXPECT_EQ(log.messagesWith("failed to covert iso8601 duration: "),
              (std::vector<std::string>{"failed to covert iso8601 duration: PT99999999999999999999S "
                                        "99999999999999999999S"}));
    EXPECT_EQ(log.messagesWith("Parsed iso8601 duration: "),
              (std::vector<std::string>{"Parsed iso8601 duration: PT90S into 90000ms"}));
}

TEST(AppManifestParser, AVeryLongDurationTextIsRefusedWithoutHarm) {
    const std::string digits(200000, '7');
    EXPECT_EQ(AppManifestParser::parseWhen(checkBackIn("PT" + digits + "S")), 0);
    EXPECT_EQ(AppManifestParser::parseWhen(checkBackIn(std::string(200000, 'P') + "T1S")), 1000);
}

TEST(AppManifestParser, ClientFlags) {
    EXPECT_FALSE(AppManifestParser::parseClientFlags(json(R"({"manifest": {}})")));
    EXPECT_FALSE(AppManifestParser::parseClientFlags(json(R"({"clientFlags": true})")));

    const auto empty = AppManifestParser::parseClientFlags(json(R"({"clientFlags": {}})"));
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->forcedInstall);

    const auto text = AppManifestParser::parseClientFlags(json(R"({"clientFlags": {"forcedInstall": "true"}})"));
    ASSERT_TRUE(text);
    EXPECT_FALSE(text->forcedInstall);

    const auto forced = AppManifestParser::parseClientFlags(json(R"({"clientFlags": {"forcedInstall": true}})"));
    ASSERT_TRUE(forced);
    EXPECT_TRUE(forced->forcedInstall);
}

}  // namespace
