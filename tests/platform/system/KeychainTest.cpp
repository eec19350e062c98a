/*
 * Exercises Keychain's store, lookup and remove against a running keyring, with secretTool as a
 * second client that reads and writes the same items. The tests share one KeyringSession, so items
 * can outlive the test that stored them, and each test keeps to a service named after itself. Two
 * tests lock or kill the keyring midway to tell Locked and ServiceUnavailable from ItemNotFound,
 * then start it again and expect the stored bytes back.
 */
#include "platform/system/Keychain.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/KeyringSession.h"

using platform::Keychain;
using platform::KeychainErrc;
using platform::KeychainItemKey;

namespace {

using Bytes = std::vector<unsigned char>;

class KeychainTest : public ::testing::Test {
protected:
    // Runs before each test on the one shared session, so it is also called when an earlier test
    // has already started the keyring.
    void SetUp() override { mSession.startKeyring(); }

    // A service no other test uses: the keyring lives as long as the test process.
    static std::string service() {
        // GoogleTest has a current test only while one is running, so call this from a test body
        // or its set-up, not from a static initializer.
        return std::string("com.halvo.brumo.test.") + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    testsupport::KeyringSession& mSession = testsupport::KeyringSession::instance();
};

TEST_F(KeychainTest, StoredBytesComeBackAndAreReplaced) {
    const KeychainItemKey key{service(), "account", ""};
    // The zero bytes at the front and in the middle would cut the secret short if it were handled
    // as a C string.
    const Bytes secret = {0x00, 0xff, 0x10, 0x00, 'a'};
    ASSERT_FALSE(Keychain::store(key, "label", secret));
    Bytes read;
    ASSERT_FALSE(Keychain::lookup(key, read));
    EXPECT_EQ(read, secret);

    const Bytes replacement(48, 0x5a);
    ASSERT_FALSE(Keychain::store(key, "label", replacement));
    ASSERT_FALSE(Keychain::lookup(key, read));
    EXPECT_EQ(read, replacement);
    // One item, not two.
    const std::string listed = mSession.secretTool({"search", "--all", "service", service()});
    // The tool heads each item with its object path in brackets, so the first and last "[/"
    // coincide when one item is listed.
    EXPECT_EQ(listed.find("[/"), listed.rfind("[/")) << listed;

    ASSERT_FALSE(Keychain::remove(key));
    read.assign({1, 2, 3});
    EXPECT_EQ(Keychain::lookup(key, read), KeychainErrc::ItemNotFound);
    // Removing an item that is already gone is reported as an error, not passed over.
    EXPECT_EQ(Keychain::remove(key), KeychainErrc::ItemNotFound);
}

TEST_F(KeychainTest, ItemsAreSharedWithKeyringTools) {
    const KeychainItemKey key{service(), "ours", ""};
    ASSERT_FALSE(Keychain::store(key, "label", Bytes{'s', 'e', 'c', 'r', 'e', 't'}));
    // The attribute names "service" and "account" are what both sides search by; storing under
    // other names would hide the items from the tool.
    EXPECT_EQ(mSession.secretTool({"lookup", "service", service(), "account", "ours"}), "secret");

    mSession.secretTool({"store", "--label=theirs", "service", service(), "account", "theirs"}, "from the tool");
    Bytes read;
    ASSERT_FALSE(Keychain::lookup({service(), "theirs", ""}, read));
    EXPECT_EQ(std::string(read.begin(), read.end()), "from the tool");
}

TEST_F(KeychainTest, AccessGroupNarrowsOnlyWhenGiven) {
    ASSERT_FALSE(Keychain::store({service(), "account", "group-a"}, "label", Bytes{'a'}));
    Bytes read;
    EXPECT_FALSE(Keychain::lookup({service(), "account", "group-a"}, read));
    // An empty group leaves the group out of the match, so the item stored under group-a is still
    // found, while group-b below excludes it.
    EXPECT_FALSE(Keychain::lookup({service(), "account", ""}, read));
    EXPECT_EQ(Keychain::lookup({service(), "account", "group-b"}, read), KeychainErrc::ItemNotFound);
    EXPECT_EQ(mSession.secretTool({"lookup", "service", service(), "accessGroup", "group-a"}), "a");
}

TEST_F(KeychainTest, KeyWithoutServiceOrAccountIsRefused) {
    Bytes read;
    std::string detail;
    EXPECT_EQ(Keychain::lookup({service(), "", ""}, read, &detail), KeychainErrc::InvalidKey);
    EXPECT_FALSE(detail.empty());
    EXPECT_EQ(Keychain::store({"", "account", ""}, "label", Bytes{1}), KeychainErrc::InvalidKey);
    EXPECT_EQ(Keychain::remove({"", "", ""}), KeychainErrc::InvalidKey);
}

TEST_F(KeychainTest, LockedCollectionIsNoMissingItem) {
    const KeychainItemKey key{service(), "account", ""};
    ASSERT_FALSE(Keychain::store(key, "label", Bytes{7}));

    // No prompter answers on this bus, so the unlock the lookup asks for fails.
    mSession.lockLoginCollection();
    struct Case {
        const char* name;
        KeychainItemKey key;
    } const cases[] = {
        {"a stored item", key},
        {"a key nothing matches", {service(), "other", ""}},
    };
    // Both keys must give Locked: while the collection is locked, even a key that matches nothing
    // may not be reported as missing.
    for (const Case& c : cases) {
        // One byte of value 9, not nine bytes; it shows below that a failed lookup leaves the
        // output alone.
        Bytes read{9};
        std::string detail;
        EXPECT_EQ(Keychain::lookup(c.key, read, &detail), KeychainErrc::Locked) << c.name;
        EXPECT_FALSE(detail.empty()) << c.name;
        EXPECT_EQ(read, Bytes{9}) << c.name;
    }

    // Restarting the keyring makes the collection readable again, and only then do the two keys
    // give different answers.
    mSession.killKeyring();
    mSession.startKeyring();
    Bytes read;
    ASSERT_FALSE(Keychain::lookup(key, read));
    EXPECT_EQ(read, Bytes{7});
    EXPECT_EQ(Keychain::lookup({service(), "other", ""}, read), KeychainErrc::ItemNotFound);
}

TEST_F(KeychainTest, StoppedKeyringFailsEveryCallUntilItIsBack) {
    const KeychainItemKey key{service(), "account", ""};
    ASSERT_FALSE(Keychain::store(key, "label", Bytes{7}));

    mSession.killKeyring();
    Bytes read{9};
    std::string detail;
    EXPECT_EQ(Keychain::lookup(key, read, &detail), KeychainErrc::ServiceUnavailable);
    EXPECT_FALSE(detail.empty());
    EXPECT_EQ(read, Bytes{9});
    EXPECT_EQ(Keychain::store(key, "label", Bytes{8}), KeychainErrc::ServiceUnavailable);
    EXPECT_EQ(Keychain::remove(key), KeychainErrc::ServiceUnavailable);
    EXPECT_EQ(std::error_code(KeychainErrc::ServiceUnavailable).category().name(), std::string("keychain"));

    // The item was on disk all along.
    mSession.startKeyring();
    ASSERT_FALSE(Keychain::lookup(key, read));
    EXPECT_EQ(read, Bytes{7});
}

}  // namespace
