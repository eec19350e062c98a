/*
 * Exercises the key-file functions against real files in a temporary folder: how a path and an
 * account name are built, which files a read accepts, and which modes a write leaves behind. A
 * refusal shows as an empty vector or false, often with a log line, so LogCapture is created
 * before the calls whose lines are counted. Paths, suffixes and messages are spelled out as
 * literals, so a change to one of them fails here.
 */
#include "Encryption/DatabaseKeyFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "tests/platform/system/support/TestEnvironment.h"
#include "tests/support/LogCapture.h"

using encryption::DatabaseEncryptionKeyType;
using testing_support::TestFolder;

using testing_support::modeOf;

namespace {

TEST(DatabaseKeyFilesTest, PathsAreJoinedAsGiven) {
    struct Case {
        const char* name;
        std::string account;
        std::string base;
        // A plain int, so that the table can also hold 5, a value for which no file name exists.
        int type;
        std::string path;
    } const cases[] = {
        {"no base folder", "user", "", 1, "temp_index_1_v2.tmp"},
        {"default key", "user", "/db", 0, "/db/user/temp_index_v2.tmp"},
        {"pre-login key carries a 3", "user", "/db", 2, "/db/user/temp_index_3_v2.tmp"},
        {"unknown type has no file name", "user", "/db", 5, "/db/user/"},
        {"dot account stays", ".", "logging", 0, "logging/./temp_index_v2.tmp"},
        {"empty account leaves two slashes", "", "/db", 0, "/db//temp_index_v2.tmp"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encryption::getDBKeyFilePath(c.account, c.base, static_cast<DatabaseEncryptionKeyType>(c.type)),
                  c.path)
            << c.name;
    }
    // The prefix goes straight in front of the default key's file name; no separator is added, so
    // the caller's prefix brings its own underscore.
    EXPECT_EQ(encryption::getIPCKeyFilePath("user", "/db", "ipc_"), "/db/user/ipc_temp_index_v2.tmp");
}

TEST(DatabaseKeyFilesTest, AccountNamesCarryTheTypesFixedHash) {
    // Stored items are found by these names: they must never change.
    EXPECT_EQ(encryption::generateNewSalt("id", DatabaseEncryptionKeyType::Default), "id");
    EXPECT_EQ(encryption::generateNewSalt("id", DatabaseEncryptionKeyType::Local), "id103145323");
    EXPECT_EQ(encryption::generateNewSalt("id", DatabaseEncryptionKeyType::PreLogin), "id3185553341062");
    // A type without a suffix gives the id back unchanged, the same name that Default yields.
    EXPECT_EQ(encryption::generateNewSalt("id", static_cast<DatabaseEncryptionKeyType>(7)), "id");
}

TEST(DatabaseKeyFilesTest, ReadAcceptsOneTo8191Bytes) {
    TestFolder folder;
    testsupport::LogCapture log;
    struct Case {
        const char* name;
        std::optional<std::size_t> size;  // nullopt: no file
        bool read;
        // The rest of the message after the path; null means that no line is checked.
        const char* logLine;
    } const cases[] = {
        {"missing", std::nullopt, false, "] not found"},
        {"empty", 0, false, "] length invalid"},
        {"one byte", 1, true, nullptr},
        {"8191 bytes", 8191, true, nullptr},
        {"8192 bytes", 8192, false, "] length invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = folder / c.name;
        std::string content;
        if (c.size) {
            // The product is cut to one byte, so longer contents run through all 256 values, zero
            // included: i = 37 gives 259, stored as 3. A read that stopped at a zero byte would
            // come back short.
            for (std::size_t i = 0; i < *c.size; ++i) content.push_back(static_cast<char>(i * 7));
            folder.write(c.name, content);
        }
        const std::vector<unsigned char> bytes = encryption::readDBKeyFile(path);
        EXPECT_EQ(bytes,
                  c.read ? std::vector<unsigned char>(content.begin(), content.end()) : std::vector<unsigned char>());
        if (c.logLine) {
            EXPECT_EQ(log.messagesWith(std::string("File [") + path + c.logLine).size(), 1u);
        }
    }
    // A folder is no key file.
    EXPECT_TRUE(encryption::readDBKeyFile(folder.path()).empty());
}

TEST(DatabaseKeyFilesTest, OnlyRegularFilesAreRead) {
    TestFolder folder;
    testsupport::LogCapture log;
    const std::string real = folder.write("real", "key bytes");
    const std::string link = folder / "link";
    // The link's target is a readable regular file, so the empty result below is due to the link
    // itself.
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    const std::string pipe = folder / "pipe";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);

    // A named pipe without a writer would hold a blocking open for ever; a hang is turned into
    // a failure here by writing to the pipe once the wait is over.
    auto read = std::async(std::launch::async, [&] { return encryption::readDBKeyFile(pipe); });
    if (read.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
        ADD_FAILURE() << "the read of a named pipe waits for a writer";
        // With O_NONBLOCK this open fails at once if no reader is there, so the test cannot hang
        // here itself.
        const int writer = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
        if (writer >= 0) close(writer);
    }
    EXPECT_TRUE(read.get().empty());
    EXPECT_EQ(log.messagesWith("Failed to open [" + pipe + "]").size(), 1u);

    EXPECT_TRUE(encryption::readDBKeyFile(link).empty()) << "a link planted at the key's path is not followed";
    EXPECT_EQ(log.messagesWith("Failed to open [" + link + "]").size(), 1u);
}

TEST(DatabaseKeyFilesTest, WritesOwnerOnlyFilesInOwnerOnlyFolders) {
    TestFolder folder;
    // With an empty mask the modes below are those the code asks for, not what the environment
    // left of them. The mask belongs to the whole process, and an ASSERT before it is restored
    // could return early and leave it changed.
    const mode_t old = umask(0);
    const std::string path = folder / "db/account/temp_index_v2.tmp";
    EXPECT_TRUE(encryption::writeDBKeyFile(path, {1, 2, 3, 4}));
    umask(old);
    EXPECT_EQ(encryption::readDBKeyFile(path), (std::vector<unsigned char>{1, 2, 3, 4}));
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(folder / "db/account"), 0700u);
    EXPECT_EQ(modeOf(folder / "db"), 0700u);

    // A shorter key replaces a longer one whole.
    EXPECT_TRUE(encryption::writeDBKeyFile(path, {9}));
    EXPECT_EQ(encryption::readDBKeyFile(path), std::vector<unsigned char>{9});

    EXPECT_TRUE(encryption::removeDBKeyFile(path));
    EXPECT_FALSE(encryption::removeDBKeyFile(path));
}

TEST(DatabaseKeyFilesTest, UnwritablePlaceFailsWithItsLines) {
    TestFolder folder;
    testsupport::LogCapture log;
    // A regular file stands where a folder is needed, so creating the folder fails even for root,
    // whom permission bits would not stop.
    const std::string blocker = folder.write("file", "x");
    EXPECT_FALSE(encryption::writeDBKeyFile(blocker + "/account/temp_index_v2.tmp", {1}));
    EXPECT_EQ(log.messagesWith("Cound not create directory for DB Key.").size(), 1u);
    EXPECT_EQ(log.messagesWith("Failed to open key file for writing.").size(), 1u);
    EXPECT_EQ(testing_support::fileContent(blocker), "x");
}

}  // namespace
