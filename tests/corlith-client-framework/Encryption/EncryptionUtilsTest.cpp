/*
 * Tests the encryption helpers against results obtained without them: Base64 decoding, a separate
 * mask calculation, the openssl command line and a watch on freed memory. The tests share one
 * block of key material, passed in as Base64 text, and one IV. Random bytes and assertions go
 * through replaceable global hooks, which the fixture resets after each test. The failure tests
 * check both the refusal and that the caller's output keeps its earlier value.
 */
#include "Encryption/EncryptionUtils.h"

#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "Core/Assert.h"
#include "Utilities/Base64.h"
#include "tests/corlith-client-framework/Encryption/support/OpensslCommandLine.h"
#include "tests/support/FreedMemoryWatch.h"
#include "tests/support/LogCapture.h"

using encryption_testing::Bytes;
using encryption_testing::opensslEnc;
using testsupport::FreedMemoryWatch;

namespace {

// 36 bytes of key material, as the callers' 48-character key texts hold.
const Bytes kMaterial = {0x10, 0x21, 0x32, 0x43, 0x54, 0x65, 0x76, 0x87, 0x98, 0xa9, 0xba, 0xcb,
                         0xdc, 0xed, 0xfe, 0x0f, 0x01, 0x12, 0x23, 0x34, 0x45, 0x56, 0x67, 0x78,
                         0x89, 0x9a, 0xab, 0xbc, 0xcd, 0xde, 0xef, 0xf0, 0x0a, 0x0b, 0x0c, 0x0d};
// One AES block, the IV length CBC needs. The parentheses matter: braces would make a vector of
// the two bytes 16 and 0x42.
const Bytes kIV(16, 0x42);

// 36 bytes split evenly into 12 groups of three, so the text has no '=' padding.
std::string keyText() { return Base64::encode(kMaterial); }

// The expected key, worked out without the code under test. With mask "ab" the first bytes 0x10
// and 0x21 become 0x71 and 0x43, and the others stay. A length above 36 would pad the key with
// zeros.
Bytes maskedKey(const std::string& mask, std::size_t length) {
    return encryption_testing::xorMask(kMaterial, mask, length);
}

class EncryptionUtilsTest : public ::testing::Test {
protected:
    // Stubs set by a test capture its local variables by reference, so they must not stay in the
    // hooks once the test body has ended.
    void TearDown() override {
        encryption::overrideable::g_randomBytesFunc = mRandomBytes;
        corlith::overrideable::g_corlithAssertFunc = nullptr;
    }
    testsupport::LogCapture mLog;
    // Copied while the fixture is built, before a test body can put a stub in the hook.
    const std::function<int(unsigned char*, int)> mRandomBytes = encryption::overrideable::g_randomBytesFunc;
};

TEST_F(EncryptionUtilsTest, RandomDataTextForms) {
    const encryption::RandomData urlSafe = encryption::generateRandomData(32, true);
    EXPECT_EQ(urlSafe.bytes.size(), 32u);
    // Ten full groups of three bytes give 40 characters and the two bytes left over give 3; the
    // padded form below has 44.
    EXPECT_EQ(urlSafe.encoded.size(), 43u);
    EXPECT_TRUE(std::all_of(urlSafe.encoded.begin(), urlSafe.encoded.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    })) << urlSafe.encoded;
    EXPECT_EQ(Base64::URLDecode(urlSafe.encoded), std::string(urlSafe.bytes.begin(), urlSafe.bytes.end()));

    const encryption::RandomData standard = encryption::generateRandomData(32, false);
    EXPECT_EQ(standard.encoded.size(), 44u);
    EXPECT_EQ(standard.encoded.back(), '=');
    // Two leftover bytes take exactly one '=', so the character before the last still carries
    // data.
    EXPECT_NE(standard.encoded[42], '=');
    EXPECT_EQ(Base64::decode(standard.encoded), standard.bytes);
    EXPECT_NE(urlSafe.bytes, standard.bytes);
}

TEST_F(EncryptionUtilsTest, RandomDataRefusals) {
    int draws = 0;
    encryption::overrideable::g_randomBytesFunc = [&draws](unsigned char*, int) { return ++draws, 1; };
    std::vector<std::string> asserted;
    // Recording the expression instead of the usual handling lets the call go on to its exception,
    // so both can be checked.
    corlith::overrideable::g_corlithAssertFunc = [&asserted](const std::string&, int, const std::string&,
                                                             const std::string& expression,
                                                             const std::string&) { asserted.push_back(expression); };
    EXPECT_THROW(encryption::generateRandomData(0, true), std::invalid_argument);
    EXPECT_EQ(asserted, std::vector<std::string>{"size > 0"});
    // 2^31 is one more than a 32-bit int holds, and the random hook takes its length as an int.
    // The refusal has to come before the draw, hence the count of 0 below.
    EXPECT_THROW(encryption::generateRandomData(std::size_t(1) << 31, false), std::invalid_argument);
    EXPECT_EQ(draws, 0);

    // RAND_bytes returns 1 on success, so 0 plays a generator that failed.
    encryption::overrideable::g_randomBytesFunc = [](unsigned char*, int) { return 0; };
    try {
        encryption::generateRandomData(16, false);
        ADD_FAILURE() << "no exception";
    } catch (const encryption::insufficient_entropy_exception& e) {
        EXPECT_STREQ(e.what(), "OrvanSSL RAND_bytes was not able to return enough random data");
    }
    EXPECT_EQ(mLog.messagesWith("There was an error generating random data").size(), 1u);
}

TEST_F(EncryptionUtilsTest, KeyDerivationFoldsTheMaskIntoTheFirstBytes) {
    struct Case {
        const char* name;
        std::string mask;
    } const cases[] = {
        {"no mask", ""},
        {"two characters", "ab"},
        {"longer than the material", std::string(50, 'z')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The key keeps all 36 bytes, not yet cut to a cipher's length. Of the 50-character mask,
        // the last 14 characters have no byte to fold into and are ignored.
        EXPECT_EQ(encryption::generate_key(c.mask, keyText()), maskedKey(c.mask, kMaterial.size()));
    }
    const Bytes twoChanged = encryption::generate_key("ab", keyText());
    // The mask is applied once and not repeated, so everything from the third byte on is the raw
    // material.
    EXPECT_TRUE(std::equal(twoChanged.begin() + 2, twoChanged.end(), kMaterial.begin() + 2));
    for (const char* unusable : {"", "!!!! not base64 ????"}) {
        EXPECT_THROW(encryption::generate_key("mask", unusable), encryption::insufficient_entropy_exception)
            << unusable;
    }
}

TEST_F(EncryptionUtilsTest, CipherTextsAgreeWithTheCommandLine) {
    testing_support::TestFolder folder;
    const std::string mask = "user@example.test";
    // Less than a block, the length of a Base64 text of 32 bytes, an exact number of blocks, and
    // many blocks.
    for (std::size_t length : {1u, 44u, 48u, 1000u}) {
        SCOPED_TRACE(length);
        std::string plaintext(length, '\0');
        for (std::size_t i = 0; i < length; ++i) plaintext[i] = static_cast<char>('A' + i % 26);
        const Bytes plainBytes(plaintext.begin(), plaintext.end());

        Bytes ours;
        ASSERT_TRUE(encryption::encryptAES256(mask, plaintext, kIV, keyText(), ours));
        // Padding adds 1 to 16 bytes, so there is always some: 44 becomes 48, while 48 is already
        // whole and becomes 64.
        EXPECT_EQ(ours.size(), (length / 16 + 1) * 16);
        EXPECT_EQ(opensslEnc(folder, "aes-256-cbc", true, maskedKey(mask, 32), kIV, ours), plainBytes);

        const Bytes theirs = opensslEnc(folder, "aes-256-cbc", false, maskedKey(mask, 32), kIV, plainBytes);
        // CBC with the same key, IV and padding has only one possible result, so the bytes can be
        // compared directly.
        EXPECT_EQ(theirs, ours);
        std::string back;
        ASSERT_TRUE(encryption::decryptAES256(mask, theirs, kIV, keyText(), back));
        EXPECT_EQ(back, plaintext);

        // Key files of earlier versions: AES-128 with the first 16 bytes of the key.
        const Bytes legacy = opensslEnc(folder, "aes-128-cbc", false, maskedKey(mask, 16), kIV, plainBytes);
        ASSERT_TRUE(encryption::decryptAES128(mask, legacy, kIV, keyText(), back));
        EXPECT_EQ(back, plaintext);
    }
}

TEST_F(EncryptionUtilsTest, FailuresLeaveTheOutputUntouched) {
    const std::string unusableKey = "%%%";
    const Bytes keep = {9, 9, 9};
    Bytes out = keep;
    // An empty plaintext is refused before any key work, so even an unusable key passes.
    EXPECT_FALSE(encryption::encryptAES256("m", "", kIV, unusableKey, out));
    // Encrypting derives the key before it looks at the IV.
    EXPECT_THROW(encryption::encryptAES256("m", "text", Bytes(12), unusableKey, out),
                 encryption::insufficient_entropy_exception);
    EXPECT_FALSE(encryption::encryptAES256("m", "text", Bytes(12), keyText(), out));
    // Exactly one message: the call that threw above had the same short IV but failed on its key
    // first.
    EXPECT_EQ(mLog.messagesWith("iv length required is : 16 bytes.").size(), 1u);
    // Material shorter than the cipher's key is refused, never read past its end.
    EXPECT_FALSE(encryption::encryptAES256("m", "text", kIV, Base64::encode(Bytes(20, 1)), out));
    EXPECT_EQ(out, keep);

    Bytes cipherText;
    ASSERT_TRUE(encryption::encryptAES256("right mask", std::string(44, 'k'), kIV, keyText(), cipherText));
    std::string plain = "untouched";
    // Deciphering checks the IV first, before any key work.
    EXPECT_FALSE(encryption::decryptWithCipher("m", cipherText, Bytes(15), unusableKey, EVP_aes_256_cbc(), plain));
    // With fixed inputs the outcome is the same in every run. That matters because a block
    // deciphered with the wrong key can end in valid padding by chance.
    EXPECT_FALSE(encryption::decryptAES256("wrong mask", cipherText, kIV, keyText(), plain));
    EXPECT_FALSE(encryption::decryptAES256("right mask", Bytes(), kIV, keyText(), plain));
    // 47 bytes, no longer a whole number of 16-byte blocks.
    Bytes truncated(cipherText.begin(), cipherText.end() - 1);
    EXPECT_FALSE(encryption::decryptAES256("right mask", truncated, kIV, keyText(), plain));
    EXPECT_EQ(plain, "untouched");
}

TEST_F(EncryptionUtilsTest, NoKeyTextOrPlainTextReachesTheAllocatorUnwiped) {
    // A key text as the key storage enciphers it: 44 characters, held on the heap.
    const std::string plaintext = Base64::encode(Bytes(32, 0x5c));
    Bytes cipherText;
    ASSERT_TRUE(encryption::encryptAES256("mask", plaintext, kIV, keyText(), cipherText));
    {
        // The plaintext outlives this watch, so freeing its own buffer is not counted.
        FreedMemoryWatch watch(plaintext);
        std::string output = "an earlier, longer value that the plain text replaces";
        EXPECT_TRUE(encryption::decryptAES256("mask", cipherText, kIV, keyText(), output));
        // Comparing to a bool keeps gtest from printing the strings on a mismatch, which would
        // itself leave unwiped copies on the heap.
        EXPECT_EQ(output == plaintext, true);
        EXPECT_EQ(watch.sightings(), 0) << "the deciphered text";
        // output is destroyed before the watch, so its buffer must be wiped while the watch is
        // still on.
        OPENSSL_cleanse(&output[0], output.size());
    }
    {
        const std::string text = keyText();
        FreedMemoryWatch watch(text);
        Bytes key = encryption::generate_key("", text);
        EXPECT_EQ(key, kMaterial);
        EXPECT_EQ(watch.sightings(), 0) << "the key text being decoded";
        OPENSSL_cleanse(key.data(), key.size());
    }
    // The watch itself sees a text that is freed without being wiped.
    FreedMemoryWatch watch(plaintext);
    { const std::string unwiped = plaintext; }
    // Without this check, a watch that noticed nothing would let the zero counts above pass. The
    // 44 characters are too long to be stored inside the string object, so the copy does go
    // through the allocator.
    EXPECT_EQ(watch.sightings(), 1);
}

}  // namespace
