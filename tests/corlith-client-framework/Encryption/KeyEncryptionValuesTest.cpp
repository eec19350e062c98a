/*
 * Starts sixteen processes that create database keys at the same moment, with no key-encryption
 * values stored yet, and checks that none of the keys is lost. The fixture provides the keyring,
 * the home folder and the bundle. A start file holds the racers back until all are launched; each
 * then writes its salts and keys to its own results file. Once they have been waited for, the
 * parent rebuilds the settings from each salt and compares the stored key with the reported one.
 */
#include "Encryption/KeyEncryptionValues.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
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

// Settings of one racer's key; every process of a run shares the home, hence the folder.
EncryptionKeyStorageSettings settingsFor(const std::string& salt) {
    EncryptionKeyStorageSettings made;
    made.databaseDirectory = platform::homeFolder() + "/db";
    made.keyChainId = "com.halvo.brumo.test";
    // The only field that differs between keys. The racers get the other two as arguments, so both
    // sides address the same storage.
    made.salt = salt;
    return made;
}

class KeyEncryptionValuesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The keyring has to run before the removal below, which already uses the keychain.
        mKeyring.startKeyring();
        mHome.folder().write(
            "Installer.app/Contents/Info.plist",
            testing_support::propertyList("<key>CFBundleIdentifier</key><string>com.halvo.encryption.test</string>"));
        // Values left in the shared keyring session would be found by the racers' first lookup,
        // and there would be no race to create them.
        platform::Keychain::remove({KeyEncryptionValues::kKeychainService, KeyEncryptionValues::kKeychainAccount, ""});
    }

    testsupport::KeyringSession& mKeyring = testsupport::KeyringSession::instance();
    testing_support::TestHome mHome;
    // Must stay below mHome: members are built in declaration order, and this path comes from its
    // folder.
    testing_support::MainBundleOverride mBundle{mHome.folder() / "Installer.app"};

    std::string racerLog(int index) const { return mHome.folder() / ("racer-" + std::to_string(index) + ".log"); }
};

// Processes that all find no key-encryption values and create keys at once, as clients
// started together on a fresh account do: every key a process was given must read back.
// Each racer is the program helpers/KeyEncryptionRacer.cpp.
TEST_F(KeyEncryptionValuesTest, ProcessesDrawingAtOnceLoseNoKey) {
    const std::string start = mHome.folder() / "start";
    const EncryptionKeyStorageSettings shared = settingsFor("");
    std::vector<std::unique_ptr<platform::Process>> racers(kRacers);
    for (int index = 0; index < kRacers; ++index) {
        const std::string log = racerLog(index);
        platform::ProcessOptions options;
        // The racer reads these by position and exits with 2 unless exactly seven follow the
        // program.
        options.arguments = {CORLITH_KEY_ENCRYPTION_RACER,
                             std::to_string(index),
                             start,
                             mHome.folder() / "Installer.app",
                             mHome.folder() / ("racer-" + std::to_string(index)),
                             std::to_string(kKeysEach),
                             shared.databaseDirectory,
                             shared.keyChainId};
        options.output = platform::StreamTarget::file(log);
        options.error = platform::StreamTarget::file(log, true);
        const std::error_code error = platform::Process::start(options, racers[index]);
        ASSERT_FALSE(error) << error.message();
    }
    // All of them at once, so their first lookups all find nothing.
    mHome.folder().write("start", "");

    // Only a bound on a hang: a racer still running then is killed with its process.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5);
    for (int index = 0; index < kRacers; ++index) {
        platform::ProcessExit exit;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The deadline is shared, so time spent on earlier racers is taken off. Once it has
        // passed, the remainder is negative and is raised to 0.
        const std::error_code error = racers[index]->wait(std::max(left, std::chrono::milliseconds(0)), exit);
        // A failed expectation does not end the test, so the remaining racers are still waited for
        // and each failure shows its own log.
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
        // Neither a salt such as racer-3-5 nor the Base64 text contains a space, so each line
        // splits cleanly into two words.
        while (results >> salt >> keyText) {
            ++reported;
            // If one racer's key-encryption values displaced another's, the keys made under the
            // displaced ones would show up here as missing or different.
            if (storage.getKeyForDatabaseFromStorage(settingsFor(salt)) != Base64::decode(keyText)) {
                lost.push_back(salt);
            }
        }
    }
    // 16 racers with 6 keys make 96. Without this count, empty results files would leave nothing
    // to lose and the test would pass.
    EXPECT_EQ(reported, kRacers * kKeysEach);
    // The streamed message is evaluated only on failure, when lost has at least one entry, so
    // front() is valid.
    EXPECT_TRUE(lost.empty()) << lost.size() << " of " << reported << " keys do not read back, the first "
                              << lost.front();
}

}  // namespace
