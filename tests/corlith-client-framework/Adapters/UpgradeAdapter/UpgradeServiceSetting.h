#pragma once

// Points the upgrade service's base address at a test value: a temporary home, and an
// installer bundle whose information list (and, when asked, the user's defaults) hold the
// setting. Everything is undone when the object goes.

#include <string>

#include "Adapters/UpgradeAdapter/AppManifestRequestBuilder.h"
#include "platform/system/Bundle.h"
#include "tests/platform/system/support/MainBundle.h"
#include "tests/platform/system/support/TestEnvironment.h"

namespace upgradetest {

class UpgradeServiceSetting {
public:
    static constexpr const char* kBundleIdentifier = "com.halvo.webinstaller.test";

    explicit UpgradeServiceSetting(const std::string& bundleValue) {
        std::string entries = std::string("<key>CFBundleIdentifier</key><string>") + kBundleIdentifier + "</string>";
        if (!bundleValue.empty()) {
            entries += std::string("<key>") + transport::AppManifestRequestBuilder::kBaseUrlSettingKey +
                       "</key><string>" + bundleValue + "</string>";
        }
        mHome.folder().write("Installer.app/Contents/Info.plist", testing_support::propertyList(entries));
        platform::Bundle::setMainBundlePathForTesting(mHome.folder() / "Installer.app");
    }
    ~UpgradeServiceSetting() { platform::Bundle::setMainBundlePathForTesting(""); }
    UpgradeServiceSetting(const UpgradeServiceSetting&) = delete;
    UpgradeServiceSetting& operator=(const UpgradeServiceSetting&) = delete;

    void setUserDefault(const std::string& value) {
        mHome.folder().write(std::string("home/.config/") + kBundleIdentifier + ".plist",
                             testing_support::propertyList(std::string("<key>") +
                                                           transport::AppManifestRequestBuilder::kBaseUrlSettingKey +
                                                           "</key><string>" + value + "</string>"));
    }

    const testing_support::TestFolder& folder() const { return mHome.folder(); }

private:
    testing_support::TestHome mHome;
};

}  // namespace upgradetest
