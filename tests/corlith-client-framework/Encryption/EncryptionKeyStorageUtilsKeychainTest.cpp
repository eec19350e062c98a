/*
 * Runs the keychain-backed storage of database keys against a real keyring session, with a
 * temporary home, bundle and defaults file. A created key is turned into base64 text, enciphered
 * under key-encryption values that are either configured in the defaults or drawn and kept in the
 * keychain, and stored under the salt as account name. The tests take that apart again with the
 * openssl command line and secret-tool, so the stored format is checked without the code under
 * test. Others move keys out of legacy files, stop the keyring midway, race several creates, or go
 * through the client-level functions. The keyring is shared between tests, so each one uses a salt
 * of its own.
 */
#include "Encryption/EncryptionKeyStorageUtilsKeychain.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>

#include "Core/Assert.h"
#include "Encryption/DatabaseEncryptionKeys.h"
#include "Encryption/EncryptionUtils.h"
#include "Encryption/KeyEncryptionValues.h"
#include "Utilities/Base64.h"
#include "platform/system/Keychain.h"
#include "tests/corlith-client-framework/Encryption/support/OpensslCommandLine.h"
#include "tests/platform/system/support/MainBundle.h"
#include "tests/platform/system/support/TestEnvironment.h"
#include "tests/support/FakeCorlithClient.h"
#include "tests/support/FreedMemoryWatch.h"
#include "tests/support/KeyringSession.h"
#include "tests/support/LogCapture.h"

using encryption::EncryptionKeyStorageSettings;
using encryption::EncryptionKeyStorageUtilsApple;
using encryption::KeyEncryptionValues;
using encryption_testing::Bytes;
using encryption_testing::opensslEnc;
using encryption_testing::xorMask;

namespace {

// Used both in the bundle's Info.plist and as the name of the defaults file; the two must agree
// for the settings written by a test to be found.
const char* const kBundleIdentifier = "com.halvo.encryption.test";

// Nothing is escaped, so values must be free of XML special characters; base64 text is.
std::string entry(const std::string& key, const std::string& value) {
    return "<key>" + key + "</key><string>" + value + "</string>";
}

// Gives each test a running keyring, its own home folder and no drawn key-encryption values.
// Helpers prepare settings and legacy files, or look into the keychain past the storage class.
class EncryptionKeyStorageTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Started for each test, because some tests kill the keyring.
        mKeyring.startKeyring();
        mHome.folder().write("Installer.app/Contents/Info.plist",
                             testing_support::propertyList(entry("CFBundleIdentifier", kBundleIdentifier)));
        // Each test draws its own key-encryption values.
        platform::Keychain::remove({KeyEncryptionValues::kKeychainService, KeyEncryptionValues::kKeychainAccount, ""});
        // Failed assertions are recorded and execution goes on, so a test can check both the
        // expression and the value returned afterwards.
        corlith::overrideable::g_corlithAssertFunc = [this](const std::string&, int, const std::string&,
                                                            const std::string& expression,
                                                            const std::string&) { mAsserted.push_back(expression); };
    }
    // The hook is global and captures this fixture, so it must be cleared before the fixture is
    // destroyed.
    void TearDown() override { corlith::overrideable::g_corlithAssertFunc = nullptr; }

    // Settings of a key of this test alone.
    EncryptionKeyStorageSettings settings(const std::string& keyChainId = "com.halvo.brumo.test",
                                          const std::string& accessGroup = "") {
        EncryptionKeyStorageSettings made;
        made.databaseDirectory = mHome.folder() / "db";
        made.keyChainId = keyChainId;
        made.accessGroup = accessGroup;
        // The test's name makes the account unique, so items left in the shared keyring by other
        // tests are not found.
        made.salt = std::string("salt-") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        return made;
    }

    // Writes the whole defaults file, so settings from an earlier call are gone unless they are
    // passed again.
    void writeDefaults(const std::string& entries) {
        mHome.folder().write(std::string("home/.config/") + kBundleIdentifier + ".plist",
                             testing_support::propertyList(entries));
    }

    // Any lookup error gives an empty result, so empty can mean a missing item as well as a
    // keyring that does not answer.
    Bytes item(const EncryptionKeyStorageSettings& of) {
        Bytes data;
        const std::error_code error = platform::Keychain::lookup({of.keyChainId, of.salt, of.accessGroup}, data);
        return error ? Bytes() : data;
    }

    // The key-encryption values the keychain holds: key material and IV.
    std::pair<Bytes, Bytes> drawnValues() {
        Bytes data;
        EXPECT_FALSE(platform::Keychain::lookup(
            {KeyEncryptionValues::kKeychainService, KeyEncryptionValues::kKeychainAccount, ""}, data));
        // The item is 48 base64 characters, which decode to 36 bytes of key material, followed by
        // the 16 raw bytes of the IV. Another size yields an empty pair, which the caller's size
        // check reports.
        if (data.size() != 64) return {};
        return {Base64::decode(std::string(data.begin(), data.begin() + 48)), Bytes(data.begin() + 48, data.end())};
    }

    // A key file of earlier versions: the key's base64 text under AES-128 and the legacy values.
    std::string writeLegacyFile(const EncryptionKeyStorageSettings& of, const Bytes& key, const Bytes& material,
                                const Bytes& iv) {
        const std::string text = Base64::encode(key);
        // AES-128 takes a 16-byte key, so the mask is cut to 16 here, while keychain items use 32.
        // A 32-byte database key becomes 44 base64 characters, padded to 48 bytes of cipher text.
        const Bytes cipherText = opensslEnc(mHome.folder(), "aes-128-cbc", false, xorMask(material, of.salt, 16), iv,
                                            Bytes(text.begin(), text.end()));
        const std::string path = of.databaseDirectory + "/" + of.salt + "/temp_index_v2.tmp";
        // The folder's write takes a name relative to the folder, so its path and the slash after
        // it are cut off.
        mHome.folder().write(path.substr(mHome.folder().path().size() + 1),
                             std::string(cipherText.begin(), cipherText.end()));
        return path;
    }
    void configureLegacyValues(const Bytes& material, const Bytes& iv) {
        writeDefaults(entry(KeyEncryptionValues::kLegacyKeySetting, Base64::encode(material)) +
                      entry(KeyEncryptionValues::kLegacyIVSetting, Base64::encode(iv)));
    }

    // One session for the whole process; killing it in a test affects whatever runs next until it
    // is started again.
    testsupport::KeyringSession& mKeyring = testsupport::KeyringSession::instance();
    testing_support::TestHome mHome;
    // Built from mHome, so it must stay declared after it: members are initialised in the order of
    // declaration.
    testing_support::MainBundleOverride mBundle{mHome.folder() / "Installer.app"};
    testsupport::LogCapture mLog;
    std::vector<std::string> mAsserted;
    EncryptionKeyStorageUtilsApple mStorage;
};

TEST_F(EncryptionKeyStorageTest, CreatedKeyIsStoredEncipheredAndReadBack) {
    const auto of = settings();
    const Bytes key = mStorage.createKeyForDatabaseInStorage(of);
    ASSERT_EQ(key.size(), 32u);
    const Bytes stored = item(of);
    // 32 key bytes make 44 base64 characters, and CBC padding fills them up to the next multiple
    // of 16, which is 48.
    ASSERT_EQ(stored.size(), 48u);
    EXPECT_EQ(mStorage.getKeyForDatabaseFromStorage(of), key);
    EXPECT_TRUE(mStorage.keyExists(of));

    // The item is the key's base64 text under AES-256-CBC, the drawn values and the salt as mask.
    const auto [material, iv] = drawnValues();
    ASSERT_EQ(material.size(), 36u);
    const Bytes text = opensslEnc(mHome.folder(), "aes-256-cbc", true, xorMask(material, of.salt, 32), iv, stored);
    EXPECT_EQ(std::string(text.begin(), text.end()), Base64::encode(key));
    // An independent program finds the item by the same attributes, which fixes how service and
    // account are stored.
    EXPECT_EQ(mKeyring.secretTool({"lookup", "service", of.keyChainId, "account", of.salt}).size(), 48u);

    // A second key reuses the values drawn for the first.
    auto other = of;
    other.salt += "-other";
    const Bytes otherKey = mStorage.createKeyForDatabaseInStorage(other);
    EXPECT_EQ(drawnValues().first, material);
    EXPECT_EQ(mStorage.getKeyForDatabaseFromStorage(other), otherKey);
    EXPECT_EQ(mStorage.getKeyForDatabaseFromStorage(of), key);
}

TEST_F(EncryptionKeyStorageTest, InMemoryDatabaseKeyIsNeverStored) {
    // With this directory the caller still gets a usable key, but nothing is left to look up
    // later.
    auto of = settings();
    of.databaseDirectory = ":memory:";
    EXPECT_EQ(mStorage.createKeyForDatabaseInStorage(of).size(), 32u);
    EXPECT_TRUE(item(of).empty());
    EXPECT_FALSE(mStorage.keyExists(of));
}

TEST_F(EncryptionKeyStorageTest, CreatedKeyLeavesNoCopyInFreedMemory) {
    // The random source is a global hook, so it is saved here and put back at the end for the
    // tests that follow.
    const auto saved = encryption::overrideable::g_randomBytesFunc;
    // A predictable key, so freed memory can be searched for it.
    encryption::overrideable::g_randomBytesFunc = [](unsigned char* buffer, int count) {
        std::memset(buffer, 0x5c, static_cast<std::size_t>(count));
        // 1 is the success value of OpenSSL's random functions.
        return 1;
    };
    const std::string key(32, '\x5c');
    for (const char* directory : {":memory:", ""}) {
        auto of = settings();
        // The directory is replaced only if the loop gives a name; otherwise the folder from
        // settings() stays and the key takes the path through the keychain.
        if (*directory) of.databaseDirectory = directory;
        Bytes created;
        int sightings = 0;
        {
            // The watch covers the create call alone. The result lives outside this block, so its
            // own buffer is not freed while counting, and the comparison below, which frees a copy
            // of the key, comes after the watch has ended.
            testsupport::FreedMemoryWatch watch(key);
            created = mStorage.createKeyForDatabaseInStorage(of);
            sightings = watch.sightings();
        }
        EXPECT_EQ(created, Bytes(key.begin(), key.end())) << directory;
        EXPECT_EQ(sightings, 0) << directory;
    }
    encryption::overrideable::g_randomBytesFunc = saved;
}

TEST_F(EncryptionKeyStorageTest, CreatingAgainReplacesTheOneItem) {
    const auto of = settings("", "group-a");
    mStorage.createKeyForDatabaseInStorage(of);
    const Bytes second = mStorage.createKeyForDatabaseInStorage(of);
    EXPECT_EQ(mStorage.getKeyForDatabaseFromStorage(of), second);
    // The first create adds the item and the second updates it, so each message appears once.
    EXPECT_EQ(mLog.messagesWith("Successfully added value to the keychain: com.halvo.brumo.encrypt-key").size(), 1u);
    EXPECT_EQ(mLog.messagesWith("Successfully updated value in the keychain: com.halvo.brumo.encrypt-key").size(), 1u);
    // An empty keychain id is the default service; the group is carried on the item.
    const std::string listed = mKeyring.secretTool({"search", "--all", "account", of.salt});
    // The first and last match are the same when at most one item is listed; the lookup below
    // shows that there is one.
    EXPECT_EQ(listed.find("[/"), listed.rfind("[/")) << listed;
    EXPECT_EQ(mKeyring
                  .secretTool({"lookup", "service", "com.halvo.brumo.encrypt-key", "account", of.salt, "accessGroup",
                               "group-a"})
                  .size(),
              48u);
}

TEST_F(EncryptionKeyStorageTest, MissingKeyAndDeletion) {
    const auto of = settings();
    EXPECT_TRUE(mStorage.getKeyForDatabaseFromStorage(of).empty());
    EXPECT_EQ(mLog.messagesWith("] not found").size(), 1u);
    // Deleting what is not there is reported as a failure, with a log line.
    EXPECT_FALSE(mStorage.deleteKeyForDatabaseFromStorage(of));
    EXPECT_EQ(mLog.messagesWith("Failed to delete value from the keychain: com.halvo.brumo.test").size(), 1u);

    mStorage.createKeyForDatabaseInStorage(of);
    EXPECT_TRUE(mStorage.deleteKeyForDatabaseFromStorage(of));
    EXPECT_FALSE(mStorage.keyExists(of));
    EXPECT_TRUE(mStorage.getKeyForDatabaseFromStorage(of).empty());
}

TEST_F(EncryptionKeyStorageTest, LegacyFileMovesIntoTheKeychain) {
    const auto of = settings();
    const Bytes material(36, 0x3c);
    const Bytes iv(16, 0x07);
    configureLegacyValues(material, iv);
    Bytes key(32);
    // The bytes all differ, from 1 up to 156, so a shifted or reordered key would not compare
    // equal.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(i * 5 + 1);
    const std::string path = writeLegacyFile(of, key, material, iv);
    EXPECT_TRUE(mStorage.keyExists(of)) << "a key waiting in its file exists";

    // This first read does the move: it deciphers the file with the legacy values, stores the key
    // in the keychain and removes the file.
    EXPECT_EQ(mStorage.getKeyForDatabaseFromStorage(of), key);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(item(of).size(), 48u);
    // Now served by the keychain item; the single migration line below shows that nothing was
    // moved twice.
    EXPECT_EQ(mStorage.getKeyForDatabaseFromStorage(of), key);
    EXPECT_EQ(mLog.messagesWith("Performing DB key migration").size(), 1u);
}

TEST_F(EncryptionKeyStorageTest, LegacyFileStaysWhenItCannotBeMoved) {
    const auto of = settings();
    const Bytes material(36, 0x3c);
    const Bytes iv(16, 0x07);
    // Written once for all cases: each failed attempt must leave it intact for the next one.
    const std::string path = writeLegacyFile(of, Bytes(32, 1), material, iv);

    // The order matters, since each case builds on the state the one before left. The last one
    // configures the right values, so that the missing keyring is the only obstacle.
    struct Case {
        const char* name;
        std::function<void()> setUp;
    } const cases[] = {
        {"legacy values not configured", [] {}},
        {"other legacy values", [&] { configureLegacyValues(Bytes(36, 0x3d), iv); }},
        {"keyring gone",
         [&] {
             configureLegacyValues(material, iv);
             mKeyring.killKeyring();
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setUp();
        EXPECT_TRUE(mStorage.getKeyForDatabaseFromStorage(of).empty());
        EXPECT_TRUE(std::filesystem::exists(path));
    }
    mKeyring.startKeyring();
    // The right legacy values are still configured from the last case, so the same read succeeds
    // once the keyring is back.
    EXPECT_EQ(mStorage.getKeyForDatabaseFromStorage(of), Bytes(32, 1));
    EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(EncryptionKeyStorageTest, KeyringGoneFailsWithoutFallback) {
    const auto of = settings();
    const Bytes key = mStorage.createKeyForDatabaseInStorage(of);
    mKeyring.killKeyring();
    EXPECT_TRUE(mStorage.createKeyForDatabaseInStorage(of).empty());
    EXPECT_TRUE(mStorage.getKeyForDatabaseFromStorage(of).empty());
    EXPECT_FALSE(mStorage.keyExists(of));
    EXPECT_FALSE(mStorage.deleteKeyForDatabaseFromStorage(of));
    // settings() only names this folder and does not create it, so a key file written as a
    // fallback would make it appear.
    EXPECT_FALSE(std::filesystem::exists(of.databaseDirectory)) << "nothing written in the clear";
    mKeyring.startKeyring();
    // The item outlives the restart of the keyring, so the first key must come back.
    EXPECT_EQ(mStorage.getKeyForDatabaseFromStorage(of), key) << "the failed create replaced nothing";
}

TEST_F(EncryptionKeyStorageTest, ConfiguredValuesAreUsedAndCheckedAsAPair) {
    const Bytes material(36, 0x55);
    const Bytes iv(16, 0x66);
    writeDefaults(entry(KeyEncryptionValues::kCurrentKeySetting, Base64::encode(material)) +
                  entry(KeyEncryptionValues::kCurrentIVSetting, Base64::encode(iv)));
    const auto of = settings();
    const Bytes key = mStorage.createKeyForDatabaseInStorage(of);
    ASSERT_EQ(key.size(), 32u);
    const Bytes text = opensslEnc(mHome.folder(), "aes-256-cbc", true, xorMask(material, of.salt, 32), iv, item(of));
    EXPECT_EQ(std::string(text.begin(), text.end()), Base64::encode(key));
    // SetUp removed any drawn values, so an item found here could only have come from this test.
    Bytes none;
    EXPECT_EQ(platform::Keychain::lookup(
                  {KeyEncryptionValues::kKeychainService, KeyEncryptionValues::kKeychainAccount, ""}, none),
              platform::KeychainErrc::ItemNotFound)
        << "configured values are not drawn";

    struct Case {
        const char* name;
        std::string defaults;
    } const cases[] = {
        {"key without its IV", entry(KeyEncryptionValues::kCurrentKeySetting, Base64::encode(material))},
        {"short IV", entry(KeyEncryptionValues::kCurrentKeySetting, Base64::encode(material)) +
                         entry(KeyEncryptionValues::kCurrentIVSetting, Base64::encode(Bytes(12, 1)))},
        {"short key", entry(KeyEncryptionValues::kCurrentKeySetting, Base64::encode(Bytes(20, 1))) +
                          entry(KeyEncryptionValues::kCurrentIVSetting, Base64::encode(iv))},
    };
    // The key created above is still in the keychain, so an empty read is caused by the settings
    // and not by a missing item. Incomplete or wrongly sized values, such as a 12-byte IV instead
    // of 16, make the call fail rather than fall back to drawn ones.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeDefaults(c.defaults);
        EXPECT_TRUE(mStorage.createKeyForDatabaseInStorage(of).empty());
        EXPECT_TRUE(mStorage.getKeyForDatabaseFromStorage(of).empty());
    }
}

TEST_F(EncryptionKeyStorageTest, StoredValueOfAnotherSizeIsNoKey) {
    const auto of = settings();
    // Enciphered in the regular way, so it deciphers without error and only the length of the
    // result, 16 instead of 32, gives it away.
    ASSERT_TRUE(mStorage.encryptKeyAndWriteToKeychain(of.salt, Base64::encode(Bytes(16, 2)), of.keyChainId, ""));
    EXPECT_TRUE(mStorage.getKeyForDatabaseFromStorage(of).empty());
    EXPECT_EQ(mAsserted, std::vector<std::string>{"result.size() == 32"});
}

TEST_F(EncryptionKeyStorageTest, RacingCreatesLeaveOneReadableKey) {
    const auto of = settings();
    // Sized up front, so each thread writes to its own element and no reallocation moves it; no
    // lock is needed.
    std::vector<Bytes> created(6);
    std::vector<std::thread> threads;
    for (auto& key : created) {
        // The reference binds to the vector element itself, so it stays valid after the loop has
        // moved on.
        threads.emplace_back([&] { key = mStorage.createKeyForDatabaseInStorage(of); });
    }
    for (auto& thread : threads) thread.join();
    // SetUp removed the drawn values, so the racing creates also compete to draw them. The
    // surviving item is readable only if it was enciphered with the values that were kept.
    const Bytes stored = mStorage.getKeyForDatabaseFromStorage(of);
    ASSERT_EQ(stored.size(), 32u);
    EXPECT_NE(std::find(created.begin(), created.end(), stored), created.end());
    // Every call returned a different key, so a caller that lost the race holds one that is no
    // longer stored.
    EXPECT_EQ(std::set<Bytes>(created.begin(), created.end()).size(), created.size());
    const std::string listed = mKeyring.secretTool({"search", "--all", "account", of.salt});
    EXPECT_EQ(listed.find("[/"), listed.rfind("[/")) << listed;
}

TEST_F(EncryptionKeyStorageTest, ClientRequestsAndTheirSettings) {
    auto client = std::make_shared<testsupport::FakeCorlithClient>();
    client->setKeyStorage(mHome.folder() / "db", "com.halvo.brumo.client-test", "");
    using Type = encryption::DatabaseEncryptionKeyType;
    const Bytes key = encryption::createEncryptionKeyForDatabase(client, "user", Type::PreLogin);
    ASSERT_EQ(key.size(), 32u);
    EXPECT_EQ(encryption::getEncryptionKeyForDatabase(client, "user", Type::PreLogin), key);
    // Local uses another account suffix, so the key made for PreLogin is not found under it.
    EXPECT_TRUE(encryption::getEncryptionKeyForDatabase(client, "user", Type::Local).empty());
    // The account is the user name with the PreLogin suffix already added. The 48 bytes are the
    // stored, enciphered item, not the 32-byte key.
    EXPECT_EQ(encryption::getRawEncryptionKeyForDatabase(client, "user3185553341062").size(), 48u);
    encryption::deleteEncryptionKeyForDatabase(client, "user", Type::PreLogin);
    EXPECT_TRUE(encryption::getRawEncryptionKeyForDatabase(client, "user3185553341062").empty());

    // An exception of another type is not caught below and fails the test as well.
    for (auto request : std::vector<std::function<void()>>{
             [] { encryption::getEncryptionKeyForDatabase(nullptr, "user", Type::Default); },
             [] { encryption::createEncryptionKeyForDatabase(nullptr, "user", Type::Default); },
             [] { encryption::getRawEncryptionKeyForDatabase(nullptr, "user"); },
             [] { encryption::deleteEncryptionKeyForDatabase(nullptr, "user", Type::Default); }}) {
        try {
            request();
            ADD_FAILURE() << "a null client was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "Pointer is NULL!");
        }
    }

    // The values given to setKeyStorage do not show up here: the logging database has its own
    // service and account, and its directory field holds a whole key file path.
    const EncryptionKeyStorageSettings logging =
        EncryptionKeyStorageUtilsApple::buildEncryptionKeyStorageSettings(client);
    EXPECT_EQ(logging.databaseDirectory, "logging/./temp_index_v2.tmp");
    EXPECT_EQ(logging.keyChainId, "com.halvo.brumo.logging");
    EXPECT_EQ(logging.accessGroup, "");
    EXPECT_EQ(logging.salt, "logging");
}

}  // namespace
