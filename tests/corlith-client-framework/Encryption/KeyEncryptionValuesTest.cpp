#include "Encryption/KeyEncryptionValues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Encryption/EncryptionKeyStorageUtilsKeychain.h"
#include "Utilities/Base64.h"
#include "platform/system/Folders.h"
#include "platform/system/Keychain.h"
#include "platform/system/Process.h"
#include "tests/platform/system/support/MainBundle.h"
#include "tests/platform/system/support/TestEnvironment.h"
#include "tests/support/KeyringSession.h"

using encryption::EncryptionKeyStorageSettings;
using encryption::EncryptionKeyStorageUtilsApple;
using encryption::KeyEncryptionValues;

namespace {

using Bytes = std::vector<unsigned char>;

constexpr int kRacers = 16;
constexpr int kKeysEach = 6;
// What a racing process is told; without them the racer's test does not run.
const char* const kRacerIndex = "CORLITH_TEST_RACER_INDEX";
const char* const kRacerStart = "CORLITH_TEST_RACER_START";
const char* const kRacerBundle = "CORLITH_TEST_RACER_BUNDLE";
const char* const kRacerResults = "CORLITH_TEST_RACER_RESULTS";

// Settings of one racer's key; every process of a run shares the home, hence the folder.
EncryptionKeyStorageSettings settingsFor(const std::string& salt) {
    EncryptionKeyStorageSettings made;
    made.databaseDirectory = platform::homeFolder() + "/db";
    made.keyChainId = "com.halvo.brumo.test";
    made.salt = salt;
    return made;
}

class KeyEncryptionValuesTest : public ::testing::Test {
protected:
    void SetUp() override {
        mKeyring.startKeyring();
        mHome.folder().write(
            "Installer.app/Contents/Info.plist",
            testing_support::propertyList("<key>CFBundleIdentifier</key><string>com.halvo.encryption.test</string>"));
        platform::Keychain::remove({KeyEncryptionValues::kKeychainService, KeyEncryptionValues::kKeychainAccount, ""});
    }

    testsupport::KeyringSession& mKeyring = testsupport::KeyringSession::instance();
    testing_support::TestHome mHome;
    testing_support::MainBundleOverride mBundle{mHome.folder() / "Installer.app"};

    std::string racerLog(int index) const { return mHome.folder() / ("racer-" + std::to_string(index) + ".log"); }
};

// Processes that all find no key-encryption values and create keys at once, as clients
// started together on a fresh account do: every key a process was given must read back.
TEST_F(KeyEncryptionValuesTest, ProcessesDrawingAtOnceLoseNoKey) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string start = mHome.folder() / "start";
    std::vector<std::unique_ptr<platform::Process>> racers(kRacers);
    for (int index = 0; index < kRacers; ++index) {
        const std::string log = racerLog(index);
        platform::ProcessOptions options;
        options.arguments = {self, "--gtest_filter=KeyEncryptionValuesRacer.CreatesKeys"};
        options.environment = {{kRacerIndex, std::to_string(index)},
                               {kRacerStart, start},
                               {kRacerBundle, mHome.folder() / "Installer.app"},
                               {kRacerResults, mHome.folder() / ("racer-" + std::to_string(index))}};
        options.output = platform::StreamTarget::file(log);
        options.error = platform::StreamTarget::file(log, true);
        const std::error_code error = platform::Process::start(options, racers[index]);
        ASSERT_FALSE(error) << error.message();
    }
    // All of them at once, so their first lookups all find nothing.
    mHome.folder().write("start", "");

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
    for (int index = 0; index < kRacers; ++index) {
        platform::ProcessExit exit;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const std::error_code error = racers[index]->wait(std::max(left, std::chrono::milliseconds(0)), exit);
        EXPECT_TRUE(!error && exit.succeeded()) << "racer " << index << ": " << error.message() << "\n"
                                                << testing_support::fileContent(racerLog(index));
    }

    EncryptionKeyStorageUtilsApple storage;
    int reported = 0;
    std::vector<std::string> lost;
    for (int index = 0; index < kRacers; ++index) {
        std::ifstream results(mHome.folder() / ("racer-" + std::to_string(index)));
        std::string salt;
        std::string keyText;
        while (results >> salt >> keyText) {
            ++reported;
            if (storage.getKeyForDatabaseFromStorage(settingsFor(salt)) != Base64::decode(keyText)) {
                lost.push_back(salt);
            }
        }
    }
    EXPECT_EQ(reported, kRacers * kKeysEach);
    EXPECT_TRUE(lost.empty()) << lost.size() << " of " << reported << " keys do not read back, the first "
                              << lost.front();
}

// One of the racing processes above: creates its keys once told to start and reports each.
TEST(KeyEncryptionValuesRacer, CreatesKeys) {
    const char* index = std::getenv(kRacerIndex);
    if (index == nullptr) GTEST_SKIP() << "run only as a process of ProcessesDrawingAtOnceLoseNoKey";
    testing_support::MainBundleOverride bundle(std::getenv(kRacerBundle));
    const std::string start = std::getenv(kRacerStart);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(start)) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never told to start";
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EncryptionKeyStorageUtilsApple storage;
    std::ofstream results(std::getenv(kRacerResults));
    for (int key = 0; key < kKeysEach; ++key) {
        const std::string salt = "racer-" + std::string(index) + "-" + std::to_string(key);
        const Bytes created = storage.createKeyForDatabaseInStorage(settingsFor(salt));
        ASSERT_EQ(created.size(), 32u) << salt;
        results << salt << " " << Base64::encode(created) << "\n" << std::flush;
    }
}

}  // namespace
