#include "Adapters/UpgradeAdapter/AppManifestValidator.h"

#include <gtest/gtest.h>

#include "tests/support/LogCapture.h"

using transport::AppManifestValidator;

namespace {

AppManifestInfo goodManifest() {
    AppManifestInfo info;
    info.model = "macos";
    info.packageLocation = "https://cdn.halvo.test/Halvo.7z";
    info.version = "44.1";
    info.checksum = "ab";
    return info;
}

TEST(AppManifestValidator, FirstFailingCheckDecides) {
    struct Case {
        const char* name;
        const char* expectedModel;
        void (*change)(AppManifestInfo&);
        UpgradeCallbackErrorCode code;
        const char* logged;
    };
    const Case cases[] = {
        {"good", "macos", [](AppManifestInfo&) {}, UpgradeCallbackErrorCode::Success, nullptr},
        {"model differs in case", "macos", [](AppManifestInfo& i) { i.model = "MACOS"; },
         UpgradeCallbackErrorCode::ModelMismatch, "model is not correct while parsing update response."},
        {"model longer", "macos", [](AppManifestInfo& i) { i.model = "macos_arm"; },
         UpgradeCallbackErrorCode::ModelMismatch, "model is not correct while parsing update response."},
        {"checksum missing", "macos", [](AppManifestInfo& i) { i.checksum.clear(); },
         UpgradeCallbackErrorCode::MissingManifestData, "Missing checksum while parsing update response."},
        {"version missing", "macos", [](AppManifestInfo& i) { i.version.clear(); },
         UpgradeCallbackErrorCode::MissingManifestData, "Missing version while parsing update response."},
        {"url and checksum missing: the url is named", "macos",
         [](AppManifestInfo& i) {
             i.packageLocation.clear();
             i.checksum.clear();
         },
         UpgradeCallbackErrorCode::MissingManifestData, "Missing url while parsing update response."},
        {"empty manifest, empty model asked for", "", [](AppManifestInfo& i) { i = AppManifestInfo(); },
         UpgradeCallbackErrorCode::MissingManifestData, "Missing url while parsing update response."},
        {"empty manifest", "macos", [](AppManifestInfo& i) { i = AppManifestInfo(); },
         UpgradeCallbackErrorCode::ModelMismatch, "model is not correct while parsing update response."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::LogCapture log;
        AppManifestInfo info = goodManifest();
        c.change(info);
        EXPECT_EQ(AppManifestValidator::validateAppManifestInfo(c.expectedModel, info), c.code);
        const auto lines = log.messagesWith("while parsing update response.");
        if (c.logged) {
            EXPECT_EQ(lines, std::vector<std::string>{c.logged});
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
}

TEST(AppManifestValidator, ChannelsCompareByteForByte) {
    EXPECT_EQ(AppManifestValidator::validateChannel("", ""), UpgradeCallbackErrorCode::Success);
    EXPECT_EQ(AppManifestValidator::validateChannel("gold", "gold"), UpgradeCallbackErrorCode::Success);
    EXPECT_EQ(AppManifestValidator::validateChannel("gold", "Gold"), UpgradeCallbackErrorCode::ModelMismatch);
}

}  // namespace
