#pragma once

// A temporary home for tests that run the framework's real request manager: an installer
// bundle whose user defaults the test writes, naming the test root as an extra trusted CA,
// so requests reach the loopback servers of the test PKI. The service addresses (upgrade,
// metrics, region) are set the same way, through setDefault.

#include <map>
#include <string>

#include "Network/RequestManager/HttpRequestManager.h"
#include "tests/corlith-client-framework/OpenSSLHelpers/support/TestCertificates.h"
#include "tests/platform/system/support/MainBundle.h"
#include "tests/platform/system/support/TestEnvironment.h"
#include "tests/support/LoopbackPki.h"

namespace testsupport {

class FrameworkTestHome {
public:
    static constexpr const char* kBundleIdentifier = "com.halvo.requestmanager.test";

    explicit FrameworkTestHome(bool trustTestRoot = true) : mPki(pkiMadeOutsideTheHome()), mBundle(writeBundle(mHome)) {
        if (trustTestRoot) trustFile(testRootFile());
    }
    FrameworkTestHome(const FrameworkTestHome&) = delete;
    FrameworkTestHome& operator=(const FrameworkTestHome&) = delete;

    // Names `path` as the extra trusted CA file in the user's defaults (empty removes it).
    void trustFile(const std::string& path) {
        setDefault(network::HttpRequestManager::kExtraTrustedCAFileSettingKey, path);
    }
    // Sets a text in the user's defaults; an empty value removes it.
    void setDefault(const std::string& key, const std::string& value) {
        if (value.empty())
            mDefaults.erase(key);
        else
            mDefaults[key] = value;
        std::string entries;
        for (const auto& entry : mDefaults) {
            entries += "<key>" + entry.first + "</key><string>" + entry.second + "</string>";
        }
        mHome.folder().write(std::string("home/.config/") + kBundleIdentifier + ".plist",
                             testing_support::propertyList(entries));
    }
    const testing_support::TestHome& home() const { return mHome; }

private:
    // The PKI keeps its files in the temporary folder of the first test that used it; made
    // inside a test home, they would go with that home.
    static testing_certs::TestPki& pkiMadeOutsideTheHome() {
        testing_certs::TestPki& pki = testing_certs::TestPki::instance();
        pki.root();
        return pki;
    }
    static std::string writeBundle(const testing_support::TestHome& home) {
        return home.folder().write("Installer.app/Contents/Info.plist",
                                   testing_support::propertyList(std::string("<key>CFBundleIdentifier</key><string>") +
                                                                 kBundleIdentifier + "</string>"));
    }

    testing_certs::TestPki& mPki;
    testing_support::TestHome mHome;
    std::map<std::string, std::string> mDefaults;
    struct BundleOverride {
        explicit BundleOverride(const std::string& infoPlist)
            : override(infoPlist.substr(0, infoPlist.size() - std::string("/Contents/Info.plist").size())) {}
        testing_support::MainBundleOverride override;
    } mBundle;
};

}  // namespace testsupport
