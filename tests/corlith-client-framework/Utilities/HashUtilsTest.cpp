/*
 * Checks the digests, the HMAC and the digest-based GUIDs of HashUtils, plus the incremental
 * Sha256Stream, against published test vectors and the system's sha256sum tool. The same bytes are
 * sent through several entry points (string lists, byte vectors, files, open file handles,
 * streams), which must agree. Failures come back as an empty optional rather than as an empty or
 * partial digest, and the tests hold each failing path to that. File hashing is also checked for
 * its progress reports and for stopping on request.
 */
#include "Utilities/HashUtils.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/system/Process.h"
#include "platform/system/SafeFiles.h"
#include "tests/platform/system/support/TestEnvironment.h"
#include "tests/support/LogCapture.h"

namespace fs = std::filesystem;

namespace {

// SHA-256 of zero bytes. An empty list, an empty string, an empty file and an unused stream all
// have to give it, which sets a valid digest of nothing apart from no digest at all.
const std::string kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Turns two hex digits at a time into one byte, so "0b" becomes 11. The i + 1 bound drops an odd
// last digit and also keeps an empty string from entering the loop; std::stoi throws if a pair
// does not start with a hex digit.
std::string unhex(const std::string& hex) {
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

TEST(HashUtils, Fips180Vectors) {
    // These 56 bytes do not fit in one 64-byte block once the padding byte and the 8-byte length
    // are added: 56 + 1 + 8 = 65. The longer text does the same for SHA-512 with its 128-byte
    // blocks: 112 + 1 + 16 = 129.
    const std::string twoBlock = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    const std::string twoBlock512 =
        "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrs"
        "tu";
    // An empty expected digest means that this hash is not checked for the row. It does not mean
    // that an empty result is expected.
    struct Case {
        const char* name;
        std::string input;
        std::string sha256, sha512, sha1;
    } cases[] = {
        {"empty", "", kEmptySha256,
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417"
         "a81a538327af927da3e",
         "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce"
         "80e2a9ac94fa54ca49f",
         "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {"two blocks (SHA-256, SHA-1)", twoBlock, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
         "", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
        {"two blocks (SHA-512)", twoBlock512, "",
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd2"
         "6545e96e55b874be909",
         ""},
        {"a million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
         "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const HashUtils::Strings list{c.input};
        const HashUtils::Bytes bytes(c.input.begin(), c.input.end());
        if (!c.sha256.empty()) {
            EXPECT_EQ(HashUtils::sha256Strings(list), c.sha256);
            EXPECT_EQ(HashUtils::sha256binary(bytes), c.sha256);
            // The binary form has to be the same digest as the hex text, byte for byte.
            // ASSERT_TRUE comes first because raw is dereferenced on the next line.
            const auto raw = HashUtils::binarySha256Strings(list);
            ASSERT_TRUE(raw);
            EXPECT_EQ(std::string(raw->begin(), raw->end()), unhex(c.sha256));
            EXPECT_EQ(HashUtils::binarySha256binary(bytes), raw);
        }
        if (!c.sha512.empty()) {
            EXPECT_EQ(HashUtils::sha512Strings(list), c.sha512);
            const auto raw = HashUtils::binarySha512Strings(list);
            ASSERT_TRUE(raw);
            EXPECT_EQ(std::string(raw->begin(), raw->end()), unhex(c.sha512));
        }
        if (!c.sha1.empty()) {
            EXPECT_EQ(HashUtils::sha1Strings(list), c.sha1);
            const auto raw = HashUtils::binarySha1Strings(list);
            ASSERT_TRUE(raw);
            EXPECT_EQ(std::string(raw->begin(), raw->end()), unhex(c.sha1));
        }
    }
}

// The pieces are hashed as one run of bytes, so {"ab", "c"} and {"abc"} give the same digest. A
// caller for whom the boundaries matter has to put its own separators into the list.
TEST(HashUtils, ListsAreJoinedWithoutSeparators) {
    EXPECT_EQ(HashUtils::sha256Strings({}), kEmptySha256);
    EXPECT_EQ(HashUtils::sha256Strings({""}), kEmptySha256);
    EXPECT_EQ(HashUtils::sha256Strings({"ab", "c"}), HashUtils::sha256Strings({"abc"}));
    EXPECT_EQ(HashUtils::sha1Strings({"a", "", "bc"}), HashUtils::sha1Strings({"abc"}));
    EXPECT_EQ(HashUtils::binarySha256binary({}), HashUtils::binarySha256Strings({}));
}

TEST(HashUtils, DigestOfBytesIsIndependentOfTheInternalPieces) {
    HashUtils::Bytes bytes(3000);
    // The cast keeps the low 8 bits, so i = 37 gives 259 and is stored as 3. Varied bytes make a
    // skipped or misplaced one show up in the digest.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<unsigned char>(i * 7);
    // The sizes lie just below, at and just above 1024, at twice that, and at 3000 = 2 * 1024 +
    // 952, which ends in a partial piece.
    for (size_t size : {size_t(1023), size_t(1024), size_t(1025), size_t(2048), size_t(3000)}) {
        SCOPED_TRACE(size);
        const HashUtils::Bytes part(bytes.begin(), bytes.begin() + size);
        EXPECT_EQ(HashUtils::sha256binary(part), HashUtils::sha256Strings({std::string(part.begin(), part.end())}));
    }
}

TEST(HashUtils, GuidIsTheFirstSixteenDigestBytes) {
    const corlith::guid fromStrings = HashUtils::hashStringsToGuid({"ab", "c"});
    // The digest bytes appear in the text in their own order, with no swapping inside the first
    // three groups: ba7816bf 8f01 cfea is how SHA-256 of "abc" begins.
    EXPECT_EQ(fromStrings.toString(), "ba7816bf-8f01-cfea-4141-40de5dae2223");
    EXPECT_EQ(HashUtils::hashStringsToGuid({"abc"}), fromStrings);
    EXPECT_EQ(HashUtils::hashBinaryToGuid({'a', 'b', 'c'}), fromStrings);
    EXPECT_EQ(HashUtils::hashBinaryToGuid({}).toString(), "e3b0c442-98fc-1c14-9afb-f4c8996fb924");
}

// The 131-byte keys are longer than SHA-256's 64-byte block, so HMAC has to hash them before use;
// the shorter ones are padded with zeros instead. hmacString takes the data first and the key
// second, and swapping them would still give a plausible-looking result.
TEST(HashUtils, HmacRfc4231Vectors) {
    struct Case {
        const char* name;
        std::string key, data, mac;
    } cases[] = {
        {"1", std::string(20, '\x0b'), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"2", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"3", std::string(20, '\xaa'), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"4", unhex("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"6", std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"7", std::string(131, '\xaa'),
         "This is a test using a larger than block-size key and a larger than block-size data. The key needs to be "
         "hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("RFC 4231 test case ") + c.name);
        EXPECT_EQ(HashUtils::hmacString(c.data, c.key), c.mac);
    }
}

// The source is checked before the salt, and the first failure ends the call. With both empty,
// just the source message is logged, so three calls leave exactly three messages.
TEST(HashUtils, HmacRefusesAnEmptySourceOrSalt) {
    testsupport::LogCapture log;
    EXPECT_FALSE(HashUtils::hmacString("", "salt"));
    EXPECT_FALSE(HashUtils::hmacString("source", ""));
    EXPECT_FALSE(HashUtils::hmacString("", ""));
    EXPECT_EQ(log.messagesWith("canot be empty for hmac calculation"),
              (std::vector<std::string>{"Source canot be empty for hmac calculation",
                                        "Salt canot be empty for hmac calculation",
                                        "Source canot be empty for hmac calculation"}));
}

class HashUtilsFile : public ::testing::Test {
protected:
    fs::path write(const std::string& name, const std::string& content) { return mFolder.write(name, content); }

    // The digest as the system's own tool computes it.
    std::string sha256sum(const fs::path& path) {
        platform::ProcessOptions options;
        // The "--" ends the option list, so a path that starts with a dash is not taken for an
        // option. The tool prints the digest, then a space and the name, hence the cut at the
        // first space.
        options.arguments = {"sha256sum", "--", path.string()};
        options.output = platform::StreamTarget::pipe();
        platform::ProcessRun run;
        EXPECT_FALSE(platform::Process::run(options, run));
        EXPECT_TRUE(run.exit.succeeded());
        return run.output.substr(0, run.output.find(' '));
    }

    // Members are initialised in the order of their declaration, and mDir is built from
    // mFolder.path(), so mFolder has to stay first.
    testing_support::TestFolder mFolder;
    const fs::path mDir{mFolder.path()};
};

TEST_F(HashUtilsFile, MatchesSha256sumAcrossChunkBoundaries) {
    // The fixed seed gives the same contents on each run, so a failure can be reproduced.
    std::mt19937 generator(42);
    const size_t sizes[] = {0, 1, 1023, 1024, 1025, 2048, 2048 + 1, 262144, 262145, 5 * 1024 * 1024 + 17};
    for (size_t size : sizes) {
        SCOPED_TRACE(size);
        std::string content(size, '\0');
        for (auto& c : content) c = static_cast<char>(generator());
        const fs::path path = write("file-" + std::to_string(size), content);
        const auto digest = HashUtils::sha256File(path.string());
        ASSERT_TRUE(digest);
        EXPECT_EQ(*digest, sha256sum(path));
        // The file digest is compared with an outside tool and with the in-memory hash, so an
        // error shared by both of our own paths would still be noticed.
        EXPECT_EQ(digest, HashUtils::sha256binary(HashUtils::Bytes(content.begin(), content.end())));
    }
}

// The archive check of the installer's extraction step shows its progress and hears a cancel.
TEST_F(HashUtilsFile, TellsItsProgressAndStopsWhenAsked) {
    const std::string content(1024 * 1024 + 5, 'x');
    const fs::path path = write("big", content);
    std::vector<std::pair<uint64_t, uint64_t>> reports;
    const auto progress = [&](uint64_t read, uint64_t size) { reports.emplace_back(read, size); };
    EXPECT_EQ(HashUtils::sha256File(path.string(), progress, nullptr), sha256sum(path));
    // At least three reports mean one at the start, one at the end and one in between; two could
    // come from a function that reads everything in one go.
    ASSERT_GE(reports.size(), 3u);
    // The first report comes with 0 bytes read and the full size, so a display knows the total
    // from the start.
    EXPECT_EQ(reports.front(), std::make_pair(uint64_t{0}, uint64_t{content.size()}));
    EXPECT_EQ(reports.back(), std::make_pair(uint64_t{content.size()}, uint64_t{content.size()}));
    // The count grows strictly, so no position is reported twice, not even the final one.
    for (size_t i = 1; i < reports.size(); ++i) EXPECT_GT(reports[i].first, reports[i - 1].first);

    testsupport::LogCapture log;
    reports.clear();
    int asked = 0;
    // The second question is answered with yes. The count must stay at 2, which shows that hashing
    // stops at once and does not ask again.
    EXPECT_FALSE(HashUtils::sha256File(path.string(), progress, [&] { return ++asked == 2; }));
    EXPECT_EQ(asked, 2);
    EXPECT_LT(reports.back().first, content.size());
    // A cancelled run also returns no digest, but unlike a file that cannot be opened it logs no
    // input file error.
    EXPECT_TRUE(log.messagesWith("input file").empty());
}

// What is hashed is the file opened, from its first byte, whatever its name leads to by then
// and wherever its read position stands.
TEST_F(HashUtilsFile, AnOpenFileIsHashedWholeWhateverItsNameLeadsTo) {
    const fs::path path = write("opened", std::string(300000, 'o'));
    const std::string opened = sha256sum(path);
    std::unique_ptr<platform::ReadOnlyFile> file;
    ASSERT_FALSE(platform::ReadOnlyFile::open(path.string(), file));
    char start[10];
    std::size_t count = 0;
    // This moves the read position off the start. Hashing from the current position would leave
    // out these bytes and give another digest.
    ASSERT_FALSE(file->read(start, sizeof start, count));
    // The rename puts another file under the same path while the open handle still refers to the
    // first one. Reopening by name would hash "another file" instead.
    fs::rename(write("other", "another file"), path);

    std::vector<std::pair<uint64_t, uint64_t>> reports;
    EXPECT_EQ(HashUtils::sha256File(
                  *file, [&](uint64_t read, uint64_t size) { reports.emplace_back(read, size); }, nullptr),
              opened);
    ASSERT_FALSE(reports.empty());
    // The reported size also belongs to the opened file: 300000 bytes, not the 12 of the file that
    // now has the name.
    EXPECT_EQ(reports.back(), std::make_pair(uint64_t{300000}, uint64_t{300000}));
    // The handle can be hashed again after a full run, a null progress callback is accepted, and a
    // yes to the first question gives no digest.
    EXPECT_FALSE(HashUtils::sha256File(*file, nullptr, [] { return true; }));
}

// Pieces of any sizes give the digest of their concatenation; a finished stream gives nothing
// more, so a digest is never taken for one over more bytes than it covers.
TEST(Sha256StreamTest, PiecesGiveTheDigestOfTheirConcatenation) {
    const std::string content(300001, 'p');
    // The size 300001 leaves a short last piece for some of these: 2 bytes for pieces of 7, and
    // 37857 for pieces of 65536. std::min keeps that last update inside the string.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{65536}, content.size()}) {
        SCOPED_TRACE(piece);
        Sha256Stream stream;
        for (std::size_t offset = 0; offset < content.size(); offset += piece)
            stream.update(content.data() + offset, std::min(piece, content.size() - offset));
        EXPECT_EQ(stream.finish(), HashUtils::sha256Strings({content}));
        // An update after finish is accepted without effect, and the second finish returns nothing
        // rather than the earlier digest.
        stream.update("x", 1);
        EXPECT_FALSE(stream.finish());
    }
    EXPECT_EQ(Sha256Stream().finish(), kEmptySha256);
}

TEST_F(HashUtilsFile, EmptyFileGivesTheDigestOfNothing) {
    EXPECT_EQ(HashUtils::sha256File(write("empty", "").string()), kEmptySha256);
}

TEST_F(HashUtilsFile, MissingOrUnreadableFileGivesNoDigest) {
    testsupport::LogCapture log;
    EXPECT_FALSE(HashUtils::sha256File((mDir / "missing").string()));
    EXPECT_EQ(log.messagesWith("input file"), std::vector<std::string>{"Cannot open input file"});
    // An empty path is refused like a missing file and must not give the digest of zero bytes.
    EXPECT_FALSE(HashUtils::sha256File(""));
    // A folder opens but cannot be read; that must not pass for an empty file.
    EXPECT_FALSE(HashUtils::sha256File(mDir.string()));
}

}  // namespace
