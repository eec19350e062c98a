/*
 * Covers reading certificates from base64, PEM and DER, and what is derived from them:
 * fingerprints, DER chains, public keys and big-endian numbers. Much of it pins how failures
 * surface: some helpers throw X509Exception, others return an empty result, and several of those
 * also log. The fixture therefore registers a capturing sink with the root logger, and tests count
 * the messages that contain a given marker. Expected bytes come from the shared TestPki, so
 * results are compared as DER.
 */
#include "OpenSSLHelpers/X509Helpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <sstream>

#include "Core/RootLoggerWrapper.h"
#include "OpenSSLHelpers/X509Exception.h"
#include "Utilities/Base64.h"
#include "tests/corlith-client-framework/Core/CapturingSink.h"
#include "tests/corlith-client-framework/OpenSSLHelpers/support/TestCertificates.h"

using corlith::RootLoggerWrapper;
using corlith::testing::CapturingSink;
using testing_certs::TestPki;

namespace {

std::string base64Body(const testing_certs::Der& der) { return Base64::encode(der); }

// Encodes back to DER so that certificates can be compared byte for byte. With a null output
// pointer i2d_X509 allocates the buffer, which the caller must free. A negative length signals
// failure and is raised to 0, giving an empty vector.
cert::DerBytes derOf(const cert::X509Ptr& certificate) {
    unsigned char* encoded = nullptr;
    const int length = i2d_X509(certificate.get(), &encoded);
    cert::DerBytes bytes(encoded, encoded + std::max(length, 0));
    OPENSSL_free(encoded);
    return bytes;
}

class X509HelpersTest : public ::testing::Test {
protected:
    void SetUp() override {
        mSink = std::make_shared<CapturingSink>();
        RootLoggerWrapper::registerLogger(mSink);
        RootLoggerWrapper::flush();
    }
    void TearDown() override { RootLoggerWrapper::unregisterLogger(mSink); }

    // Flushes before reading, so that messages logged just before the call are counted. The sink
    // keeps its messages, so counts add up over a test.
    std::vector<std::string> logged(const std::string& marker) {
        RootLoggerWrapper::flush();
        return mSink->messagesWith(marker);
    }

    TestPki& mPki = TestPki::instance();
    std::shared_ptr<CapturingSink> mSink;
};

TEST_F(X509HelpersTest, ReadsTheSameCertificateFromEveryForm) {
    const auto& leaf = mPki.serverLeaf();

    // A JSON Web Key's chain carries the body as one long line.
    EXPECT_EQ(derOf(cert::getX509(base64Body(leaf.der))), leaf.der);
    EXPECT_EQ(derOf(cert::tryGetX509(base64Body(leaf.der))), leaf.der);
    EXPECT_EQ(derOf(cert::getX509FromPEM(leaf.pem)), leaf.der);
    EXPECT_EQ(derOf(cert::getX509FromDER(leaf.der)), leaf.der);
}

TEST_F(X509HelpersTest, FingerprintMatchesTheCommandLine) {
    const auto& leaf = mPki.serverLeaf();
    const std::string sha256 = cert::getCertificateSHA256(cert::getX509FromDER(leaf.der));
    EXPECT_EQ(sha256, mPki.factory().fingerprint("server"));
    // SHA-256 yields 32 bytes, written as two hex digits each.
    EXPECT_EQ(sha256.size(), 64u);
    EXPECT_EQ(cert::getCertificateSHA256(cert::makeX509Ptr()), "");
}

TEST_F(X509HelpersTest, BodyWithMarkerLinesIsRefused) {
    const auto& leaf = mPki.serverLeaf();
    try {
        cert::getX509(leaf.pem);
        FAIL() << "no exception";
    } catch (const cert::X509Exception& e) {
        // OpenSSL queues no error for nested marker lines, so the code may be 0.
        EXPECT_THAT(e.what(), ::testing::MatchesRegex("X509Exception: Reading x509 failed with code [0-9a-f]+"));
    }
    EXPECT_FALSE(cert::tryGetX509(leaf.pem));
    // Both calls above failed, yet one message is expected in total: a failure is either thrown or
    // logged, not both.
    EXPECT_EQ(logged("X509Exception: Reading x509 failed with code ").size(), 1u);
}

TEST_F(X509HelpersTest, ExceptionCarriesThisFailuresCodeNotAStaleOne) {
    // Leaves an unrelated error in OpenSSL's queue first. ERR_get_error hands out the oldest
    // entry, so a reader that neither clears the queue nor looks at the newest entry would report
    // this code instead of the missing start line.
    ERR_raise(ERR_LIB_X509, X509_R_CERT_ALREADY_IN_HASH_TABLE);
    std::ostringstream expected;
    expected << "X509Exception: Reading x509 failed with code " << std::hex
             << ERR_PACK(ERR_LIB_PEM, 0, PEM_R_NO_START_LINE);
    try {
        cert::getX509FromPEM("not a certificate");
        FAIL() << "no exception";
    } catch (const cert::X509Exception& e) {
        EXPECT_EQ(std::string(e.what()), expected.str());
    }
    // The error queue belongs to the thread, so entries left here would be seen by tests that run
    // later.
    ERR_clear_error();
}

TEST_F(X509HelpersTest, DerReaderAnswersEmptyForNothingAndForDamage) {
    EXPECT_FALSE(cert::getX509FromDER({}));
    // Empty input is not treated as an error and logs nothing. This has to be checked before the
    // damaged input below, which logs the same marker.
    EXPECT_TRUE(logged("Unable to create the certificate").empty());

    auto damaged = mPki.serverLeaf().der;
    // The outer DER length still promises the full size, so half the bytes cannot be decoded.
    damaged.resize(damaged.size() / 2);
    EXPECT_FALSE(cert::getX509FromDER(damaged));
    EXPECT_EQ(logged("Unable to create the certificate").size(), 1u);
}

TEST_F(X509HelpersTest, BuildsDerChainsFromPemBundles) {
    const auto& leaf = mPki.serverLeaf();
    const auto& intermediate = mPki.intermediate();
    const auto& root = mPki.root();
    std::string damaged = intermediate.pem;
    // Position find + 1 is the first character of the body, so this replaces the tenth. "*" is
    // outside the base64 alphabet, while the marker lines stay intact: the block is still found,
    // but fails to parse.
    damaged[damaged.find('\n') + 10] = '*';
    const std::string withoutEnd = root.pem.substr(0, root.pem.find("-----END"));

    struct Case {
        const char* name;
        std::string text;
        std::vector<testing_certs::Der> expected;
        size_t parseFailures;
    };
    // The two kinds of damage differ. A complete block that fails to parse discards the valid
    // certificates too and logs one failure; a block without its end marker is skipped silently
    // and the others are kept.
    const Case cases[] = {
        {"three blocks with text around them",
         "leaf:\n" + leaf.pem + "middle\n" + intermediate.pem + root.pem + "end",
         {leaf.der, intermediate.der, root.der},
         0},
        {"damaged middle block empties the chain", leaf.pem + damaged + root.pem, {}, 1},
        {"last block without end marker is left out",
         leaf.pem + intermediate.pem + withoutEnd,
         {leaf.der, intermediate.der},
         0},
        {"no block", "nothing here", {}, 0},
        {"empty text", "", {}, 0},
    };
    for (const auto& c : cases) {
        mSink = std::make_shared<CapturingSink>();
        RootLoggerWrapper::registerLogger(mSink);
        EXPECT_EQ(cert::buildDerCertChain(c.text), c.expected) << c.name;
        EXPECT_EQ(logged("[QTA] failed to parse the certificate: X509Exception: ").size(), c.parseFailures) << c.name;
        // The size is logged for failed and empty input as well, where the text reads "size:0".
        EXPECT_EQ(logged("[QTA] certificate chain size:" + std::to_string(c.expected.size())).size(), 1u) << c.name;
        RootLoggerWrapper::unregisterLogger(mSink);
    }
}

TEST_F(X509HelpersTest, RsaKeyIsHandedOutOnlyForRsaSignedCertificates) {
    auto& factory = mPki.factory();
    // The result is dropped; the call matters because the next one names "root" as its issuer.
    mPki.root();
    // Signed by the EC root with ECDSA.
    const auto& ecdsaSigned = factory.make("ecdsa-signed", {"/CN=ecdsa-signed", testing_certs::KeyType::rsa(2048),
                                                            "root", testing_certs::serverExtensions("a.test")});
    // An EC key signed by the RSA intermediate.
    const auto& ecKeyRsaSigned =
        mPki.leaf("ec-key", testing_certs::serverExtensions("ec-key.server.test"), testing_certs::KeyType::ec());
    const auto& rsaKeyRsaSigned = mPki.serverLeaf();

    // The certificate holds an RSA key, but its ECDSA signature alone makes the helper refuse it.
    // The plain getPubKey further down returns a key for the same certificate.
    EXPECT_FALSE(cert::tryGetRSAPubKey(cert::getX509FromDER(ecdsaSigned.der)));
    auto rsa = cert::tryGetRSAPubKey(cert::getX509FromDER(rsaKeyRsaSigned.der));
    ASSERT_TRUE(rsa);
    EXPECT_EQ(EVP_PKEY_base_id(rsa.get()), EVP_PKEY_RSA);
    // The test looks at the signature only: the caller still has to check the key's type.
    auto ec = cert::tryGetRSAPubKey(cert::getX509FromDER(ecKeyRsaSigned.der));
    ASSERT_TRUE(ec);
    EXPECT_EQ(EVP_PKEY_base_id(ec.get()), EVP_PKEY_EC);

    EXPECT_TRUE(cert::getPubKey(cert::getX509FromDER(ecdsaSigned.der)));
    // Without a certificate, getPubKey throws while tryGetRSAPubKey returns an empty pointer.
    EXPECT_THROW(cert::getPubKey(cert::makeX509Ptr()), cert::X509Exception);
    EXPECT_FALSE(cert::tryGetRSAPubKey(cert::makeX509Ptr()));
}

TEST(Bn2binTest, BigEndianWithoutLeadingZeros) {
    std::unique_ptr<BIGNUM, decltype(&BN_free)> number(BN_new(), &BN_free);
    BN_zero(number.get());
    // Zero has no significant bytes, so the result is empty and not a single 0x00.
    EXPECT_TRUE(cert::bn2bin(number.get()).empty());
    BN_set_word(number.get(), 0x0102);
    EXPECT_EQ(cert::bn2bin(number.get()), (cert::DerBytes{0x01, 0x02}));
    // The top bit of 0x80 is set, yet no 0x00 is put in front as a DER INTEGER would need. The
    // trailing zero bytes belong to the value and stay.
    BN_set_word(number.get(), 0x800000);
    EXPECT_EQ(cert::bn2bin(number.get()), (cert::DerBytes{0x80, 0x00, 0x00}));
}

}  // namespace
