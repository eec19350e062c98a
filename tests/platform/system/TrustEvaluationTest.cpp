/*
 * Checks how a server's certificate chain is judged for a host at a given security level, with
 * certificates made by the tests. The fixture makes the test root the sole anchor for as long as
 * it lives, and its helpers build an intermediate below the root and leaves below the
 * intermediate. Each test sends leaf and intermediate without the root, then reads the verdict and
 * OpenSSL's error number from the trust result. The returned error code is kept for chains that
 * cannot be judged at all.
 */
#include "platform/system/TrustEvaluation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <openssl/x509_vfy.h>

#include "tests/corlith-client-framework/OpenSSLHelpers/support/TestCertificates.h"

namespace {

using platform::DerCertificate;
using testing_certs::TestPki;

// The security level of this system's TLS contexts out of the box.
constexpr int kLevel = 2;

// Evaluations trust the test root alone while it lives.
class TrustEvaluationTest : public ::testing::Test {
protected:
    TrustEvaluationTest() {
        platform::overrideTrustAnchors(std::vector<DerCertificate>{TestPki::instance().root().der});
    }
    ~TrustEvaluationTest() override { platform::overrideTrustAnchors(std::nullopt); }

    // EC keys: made at once, where RSA keys take a second.
    static const testing_certs::TestCertificate& intermediate() {
        // The result is dropped: the call is there so that the root exists before it is named as
        // the issuer below.
        TestPki::instance().root();
        return TestPki::instance().factory().make(
            "trust-intermediate",
            {"/CN=Trust Intermediate", testing_certs::KeyType::ec(), "root", testing_certs::kCaExtensions});
    }
    static const testing_certs::TestCertificate& leaf(const std::string& name, const std::string& subjectAltNames,
                                                      std::chrono::hours notBefore = std::chrono::hours(-24),
                                                      std::chrono::hours notAfter = std::chrono::hours(24),
                                                      testing_certs::KeyType key = testing_certs::KeyType::ec(),
                                                      const std::string& digest = "") {
        intermediate();
        return TestPki::instance().factory().make(
            name,
            {"/CN=" + name, key, "trust-intermediate",
             "basicConstraints = CA:false\nextendedKeyUsage = serverAuth\nsubjectAltName = " + subjectAltNames + "\n",
             notBefore, notAfter},
            false, digest);
    }
};

TEST_F(TrustEvaluationTest, JudgesTheChainForTheHost) {
    const auto& named = leaf("trust-named", "DNS:named.test, IP:127.0.0.1, IP:::1");
    const auto& expired = leaf("trust-expired", "DNS:named.test", std::chrono::hours(-48), std::chrono::hours(-24));
    const DerCertificate issuer = intermediate().der;
    struct Case {
        const char* name;
        std::vector<DerCertificate> chain;
        std::string host;
        bool trusted;
        long error;
    };
    const Case cases[] = {
        {"a DNS name", {named.der, issuer}, "named.test", true, X509_V_OK},
        {"an IPv4 address", {named.der, issuer}, "127.0.0.1", true, X509_V_OK},
        {"an IPv6 address in brackets", {named.der, issuer}, "[::1]", true, X509_V_OK},
        {"another name", {named.der, issuer}, "other.test", false, X509_V_ERR_HOSTNAME_MISMATCH},
        {"another address", {named.der, issuer}, "127.0.0.2", false, X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"expired", {expired.der, issuer}, "named.test", false, X509_V_ERR_CERT_HAS_EXPIRED},
        {"the intermediate missing", {named.der}, "named.test", false, X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
    };
    for (const Case& c : cases) {
        platform::ServerTrust trust;
        // An untrusted chain is still a finished evaluation, so no error is returned for the
        // failing cases either; the verdict is in trust.
        ASSERT_FALSE(platform::evaluateServerTrust(c.chain, c.host, kLevel, trust)) << c.name;
        EXPECT_EQ(trust.trusted, c.trusted) << c.name;
        EXPECT_EQ(trust.verificationError, c.error) << c.name;
        if (c.trusted) {
            // Two certificates were sent, leaf and intermediate; the third is the root, added from
            // the anchors.
            ASSERT_EQ(trust.evaluatedChain.size(), 3u) << c.name;
            EXPECT_EQ(trust.evaluatedChain[2], TestPki::instance().root().der) << c.name << ": ends in the anchor";
        }
    }
}

TEST_F(TrustEvaluationTest, WeakKeysAndDigestsFailAtTheGivenLevel) {
    const auto& rsa1024 = leaf("trust-rsa-1024", "DNS:named.test", std::chrono::hours(-24), std::chrono::hours(24),
                               testing_certs::KeyType::rsa(1024));
    const auto& sha1 = leaf("trust-sha1", "DNS:named.test", std::chrono::hours(-24), std::chrono::hours(24),
                            testing_certs::KeyType::ec(), "sha1");
    const DerCertificate issuer = intermediate().der;
    struct Case {
        const char* name;
        const DerCertificate& leaf;
        int level;
        bool trusted;
        long error;
    };
    // OpenSSL rates RSA-1024 at 80 bits, which level 1 accepts and level 2, asking for 112, does
    // not. It rates a SHA-1 signature below 80 bits, so that one passes at level 0 only. The
    // intermediate is the same in every case, so the leaf alone decides.
    const Case cases[] = {
        {"an RSA-1024 key at level 2", rsa1024.der, 2, false, X509_V_ERR_EE_KEY_TOO_SMALL},
        {"a SHA-1 signature at level 2", sha1.der, 2, false, X509_V_ERR_CA_MD_TOO_WEAK},
        {"a SHA-1 signature at level 1", sha1.der, 1, false, X509_V_ERR_CA_MD_TOO_WEAK},
        {"an RSA-1024 key at level 1", rsa1024.der, 1, true, X509_V_OK},
        {"a SHA-1 signature at level 0", sha1.der, 0, true, X509_V_OK},
        {"no level counts as level 0", rsa1024.der, -1, true, X509_V_OK},
    };
    for (const Case& c : cases) {
        platform::ServerTrust trust;
        ASSERT_FALSE(platform::evaluateServerTrust({c.leaf, issuer}, "named.test", c.level, trust)) << c.name;
        EXPECT_EQ(trust.trusted, c.trusted) << c.name;
        EXPECT_EQ(trust.verificationError, c.error) << c.name;
    }
}

TEST_F(TrustEvaluationTest, WithoutTheOverrideTheSystemsStoreDoesNotKnowTheTestRoot) {
    const auto& named = leaf("trust-named", "DNS:named.test, IP:127.0.0.1, IP:::1");
    platform::overrideTrustAnchors(std::nullopt);
    platform::ServerTrust trust;
    ASSERT_FALSE(platform::evaluateServerTrust({named.der, intermediate().der}, "named.test", kLevel, trust));
    EXPECT_FALSE(trust.trusted);
    // Only a failure is asked for, as the exact number may depend on what the system's store
    // holds.
    EXPECT_NE(trust.verificationError, X509_V_OK);
}

TEST_F(TrustEvaluationTest, ChainsThatCannotBeReadAreErrors) {
    platform::ServerTrust trust;
    // Set beforehand to the answer that a refused chain would not give, so that a write to the
    // result on the error path would show at the end.
    trust.trusted = true;
    EXPECT_EQ(platform::evaluateServerTrust({}, "named.test", kLevel, trust), std::errc::invalid_argument);
    EXPECT_EQ(platform::evaluateServerTrust({DerCertificate{0x30, 0x03, 0x01}}, "named.test", kLevel, trust),
              std::errc::invalid_argument);
    EXPECT_TRUE(trust.trusted) << "untouched on failure";
}

}  // namespace
