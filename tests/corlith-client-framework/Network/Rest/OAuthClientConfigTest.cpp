/*
 * Checks the PKCE pair (RFC 7636) of an OAuth client: calculateCodeChallenge draws random bytes,
 * keeps their base64url text as the verifier and returns the challenge hashed from it. The
 * verifier is absent before the first success and again after a failed draw, so a caller never
 * meets one without its challenge. Most tests replace the random source through a global hook. One
 * uses the real source and compares with openssl and basenc, so those tools must be installed.
 */
#include "Network/Rest/OAuthClientConfig.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Encryption/EncryptionUtils.h"
#include "tests/support/LogCapture.h"

namespace {

using network::OAuthClientConfig;

// Returns a copy of the text, so the result does not depend on how long the object given by str()
// lives.
std::string plain(const corlith::encrypted_std_string& value) { return *value.str(); }

std::shared_ptr<OAuthClientConfig> makeConfig() {
    return std::make_shared<OAuthClientConfig>("agent", corlith::encrypted_std_string("secret"),
                                               corlith::encrypted_std_string("client-id"),
                                               corlith::encrypted_std_string("redirect"));
}

// The framework's random data comes from `source` (1 for success, as OpenSSL answers) for the
// life of this object.
class ScopedRandomBytes {
public:
    // The earlier source is saved before the body replaces it. A source that captures locals by
    // reference needs them declared before this object, so that they are destroyed after the hook
    // is restored.
    explicit ScopedRandomBytes(std::function<int(unsigned char*, int)> source)
        : mSaved(encryption::overrideable::g_randomBytesFunc) {
        encryption::overrideable::g_randomBytesFunc = std::move(source);
    }
    ~ScopedRandomBytes() { encryption::overrideable::g_randomBytesFunc = mSaved; }
    // A copy would restore the saved source a second time, at the end of its own life, and could
    // undo a replacement made in between.
    ScopedRandomBytes(const ScopedRandomBytes&) = delete;
    ScopedRandomBytes& operator=(const ScopedRandomBytes&) = delete;

private:
    const std::function<int(unsigned char*, int)> mSaved;
};

// base64url(SHA-256(text)) as the command-line tools compute it, without the "=" tail.
std::string challengeByTools(const std::string& verifier) {
    // The verifier is base64url text, so it needs no quoting in the shell.
    const std::string command = "printf %s '" + verifier + "' | openssl dgst -sha256 -binary | basenc --base64url";
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    // Without a pipe the result is empty, which makes the comparison in the calling test fail.
    if (!pipe) return output;
    std::array<char, 256> buffer{};
    while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    // A SHA-256 digest has 32 bytes, which base64url writes as 44 characters with one "=" at the
    // end; removing that and the line breaks leaves the 43 that the challenge has.
    output.erase(std::remove_if(output.begin(), output.end(), [](char c) { return c == '\n' || c == '='; }),
                 output.end());
    return output;
}

// Also true for an empty string, so the caller checks the length separately.
bool isBase64Url(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

TEST(OAuthClientConfig, NewConfigHoldsItsValuesAndNoVerifier) {
    auto config = makeConfig();
    EXPECT_EQ(config->getUserAgent(), "agent");
    EXPECT_EQ(plain(config->getClientSecret()), "secret");
    EXPECT_EQ(plain(config->getClientId()), "client-id");
    EXPECT_EQ(plain(config->getOauthRedirectUri()), "redirect");
    EXPECT_EQ(config->getCodeVerifier(), std::nullopt);
    EXPECT_EQ(plain(config->getCodeChallengeMethod()), "S256");
}

// The worked example of RFC 7636, appendix B: these 32 octets give this verifier and challenge.
TEST(OAuthClientConfig, MatchesTheRfcExample) {
    const unsigned char octets[32] = {116, 24,  223, 180, 151, 153, 224, 37,  79, 250, 96, 125, 216, 173, 187, 186,
                                      22,  212, 37,  77,  105, 214, 191, 240, 91, 88,  5,  88,  83,  132, 141, 121};
    ScopedRandomBytes random([&](unsigned char* out, int size) {
        // Any other size is reported as a failed draw, so the test also fixes the amount drawn at
        // 32 bytes.
        if (size != static_cast<int>(sizeof octets)) return 0;
        std::memcpy(out, octets, sizeof octets);
        return 1;
    });
    auto config = makeConfig();
    auto challenge = config->calculateCodeChallenge();
    ASSERT_TRUE(challenge);
    EXPECT_EQ(plain(*challenge), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    ASSERT_TRUE(config->getCodeVerifier());
    EXPECT_EQ(plain(*config->getCodeVerifier()), "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
}

TEST(OAuthClientConfig, EachChallengeIsTheDigestOfANewVerifier) {
    auto config = makeConfig();
    std::string previous;
    for (int round = 0; round < 2; ++round) {
        auto challenge = config->calculateCodeChallenge();
        ASSERT_TRUE(challenge);
        auto verifier = config->getCodeVerifier();
        ASSERT_TRUE(verifier);
        const std::string verifierText = plain(*verifier);
        // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without
        // padding.
        EXPECT_EQ(verifierText.size(), 43u);
        EXPECT_TRUE(isBase64Url(verifierText)) << verifierText;
        EXPECT_EQ(plain(*challenge).size(), 43u);
        EXPECT_EQ(plain(*challenge), challengeByTools(verifierText)) << "round " << round;
        // Only the second round compares two challenges; equal ones would mean that the verifier
        // was used again.
        EXPECT_NE(plain(*challenge), previous);
        previous = plain(*challenge);
    }
}

TEST(OAuthClientConfig, FailedDrawLeavesNoPairBehind) {
    bool randomWorks = true;
    ScopedRandomBytes random([&](unsigned char* out, int size) {
        // The buffer is filled even when the draw reports failure, so only the return value can
        // tell the two apart.
        std::fill(out, out + size, 7);
        return randomWorks ? 1 : 0;
    });
    auto config = makeConfig();
    ASSERT_TRUE(config->calculateCodeChallenge());
    ASSERT_TRUE(config->getCodeVerifier());

    // Capturing starts after the successful call, so the single message counted below belongs to
    // the failed one.
    testsupport::LogCapture log;
    randomWorks = false;
    EXPECT_EQ(config->calculateCodeChallenge(), std::nullopt);
    EXPECT_EQ(config->getCodeVerifier(), std::nullopt) << "the verifier of the earlier success must go too";
    EXPECT_EQ(log.messagesWith("Insufficient entropy exception: ").size(), 1u);

    randomWorks = true;
    EXPECT_TRUE(config->calculateCodeChallenge()) << "a later draw works again";
}

TEST(OAuthClientConfig, ThrowingSourceIsCaught) {
    // The return type must be written out: a lambda that only throws is deduced as void and would
    // not fit a source returning int.
    ScopedRandomBytes random([](unsigned char*, int) -> int { throw std::runtime_error("generator broke"); });
    auto config = makeConfig();
    testsupport::LogCapture log;
    // The exception does not reach the caller, who sees the same empty result as after a failed
    // draw; only the log tells the two apart.
    EXPECT_EQ(config->calculateCodeChallenge(), std::nullopt);
    EXPECT_EQ(log.messagesWith("Exception: generator broke").size(), 1u);
}

}  // namespace
