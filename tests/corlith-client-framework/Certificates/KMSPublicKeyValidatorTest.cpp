/*
 * Feeds the validator the fields of a JSON Web Key together with a certificate chain and checks
 * which status it settles on. The chains come from the test PKI, whose root the fixture registers
 * as known after the base class has emptied the tables. The main table breaks one property per
 * row, which pins down the order of the checks as well as their results. Other tests move the
 * replaceable clock, store a status through a single check, or go through the CertificateUtils
 * entry point, which turns the status into a bool and a log line.
 */
#include "Certificates/KMSPublicKeyValidator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <functional>

#include <openssl/x509.h>

#include "Certificates/CertificateUtils.h"
#include "Core/TimeUtils.h"
#include "Utilities/Base64.h"
#include "tests/corlith-client-framework/Certificates/support/CertificateTestFixture.h"

using testing_certs::CertificateRecipe;
using testing_certs::CertificateTest;
using testing_certs::KeyType;
using testing_certs::TestCertificate;
using Status = cert::KMSPublicKeyValidator::Status;

namespace {

const char* const kKmsHost = "kms.server.test";
// The host part has to match the leaf's name: the same leaf with a key id for "other.server.test"
// ends in InvalidHostname.
const char* const kKid = "kms://kms.server.test/keys/5b0b0e7c";

// The RSA exponent 65537 as a JSON Web Key writes it.
const char* const kExponent = "AQAB";

// Plain Base64 of the DER bytes, without PEM markers, which is how the validator receives chain
// entries.
std::string bodyOf(const TestCertificate& certificate) { return Base64::encode(certificate.der); }

class KMSPublicKeyValidatorTest : public CertificateTest {
protected:
    // The base class must run first because it resets the pinning tables; a root added earlier
    // would be lost.
    void SetUp() override {
        CertificateTest::SetUp();
        mPki.root();
        cert::PinningTablesTestAPI::addKnownRoot(mPki.factory().fingerprint("root"));
    }
    // The clock is a global that some tests replace. Without this, later tests would go on running
    // at the faked time.
    void TearDown() override {
        TimeUtils::overrideable::g_getNowFunc = &TimeUtils::defaultGetNow;
        CertificateTest::TearDown();
    }

    const TestCertificate& kmsLeaf() { return mPki.leaf("kms", testing_certs::serverExtensions(kKmsHost)); }

    // The modulus as the command line prints it, in the JSON Web Key's encoding.
    std::string modulusOf(const TestCertificate& certificate) {
        return Base64::URLEncode(mPki.factory().rsaModulus(certificate.name));
    }

    // Leaf first, root last. The validator depends on this order: it expects the key in the first
    // entry and a known root in the last.
    std::vector<std::string> chainOf(const TestCertificate& leaf) {
        return {bodyOf(leaf), bodyOf(mPki.intermediate()), bodyOf(mPki.root())};
    }

    // A certificate named like the test intermediate, on a key of its own, and a leaf it signs
    // without naming the signing key: by names alone the leaf looks issued by the real
    // intermediate.
    const TestCertificate& forgedLeaf() {
        auto& factory = mPki.factory();
        // The subject has to equal the real intermediate's name, since the chain under test
        // carries the real one in the forger's place.
        factory.make("forger", {"/CN=Corlith Test Intermediate/O=Corlith Tests", KeyType::rsa(2048), "",
                                testing_certs::kCaExtensions});
        return factory.make("forged", {std::string("/CN=") + kKmsHost, KeyType::rsa(2048), "forger",
                                       testing_certs::serverExtensions(kKmsHost) + "authorityKeyIdentifier = none\n"});
    }

    // A leaf signed by an end-entity certificate that carries no key usage to refuse it.
    const TestCertificate& leafOfEndEntity() {
        // Called for its effect: the factory signs by issuer name, so "intermediate" should exist
        // before the end-entity certificate is made from it.
        mPki.intermediate();
        auto& factory = mPki.factory();
        factory.make("end-entity", {"/CN=End Entity/O=Corlith Tests", KeyType::rsa(2048), "intermediate",
                                    "basicConstraints = CA:false\n"});
        return factory.make("below-end-entity", {std::string("/CN=") + kKmsHost, KeyType::rsa(2048), "end-entity",
                                                 testing_certs::serverExtensions(kKmsHost)});
    }

    // What the command line says of a chain: leaf, the rest untrusted, the test root trusted.
    bool opensslVerifies(const TestCertificate& leaf, const std::string& issuerPem) {
        // A runtime_error from the command counts as a refusal, so a command that cannot run at
        // all also reads as "not verified". The positive check in the test guards against that.
        auto& factory = mPki.factory();
        try {
            factory.openssl({"verify", "-CAfile", mPki.root().pemPath, "-untrusted", issuerPem, leaf.pemPath});
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    }

    // When the first certificate of the leaf's chain ends.
    int64_t chainEndMs(const TestCertificate& leaf) {
        int64_t end = INT64_MAX;
        for (const TestCertificate* certificate : {&leaf, &mPki.intermediate(), &mPki.root()}) {
            // d2i_X509 advances the pointer it is given, so it gets a local copy. The parsed
            // object belongs to this function and is freed once the date has been read.
            const unsigned char* cursor = certificate->der.data();
            X509* x509 = d2i_X509(nullptr, &cursor, static_cast<long>(certificate->der.size()));
            std::tm when{};
            ASN1_TIME_to_tm(X509_get0_notAfter(x509), &when);
            X509_free(x509);
            // The certificate's time is in UTC, hence timegm and not mktime. Seconds become
            // milliseconds to match the clock, and the smallest value wins because a chain lasts
            // no longer than its shortest-lived member.
            end = std::min(end, static_cast<int64_t>(timegm(&when)) * 1000);
        }
        return end;
    }
};

// A row reaching a late status has passed the earlier checks. The order shown is key type, key id,
// key match and size, host name, chain decoding, root, then issuers.
TEST_F(KMSPublicKeyValidatorTest, FirstFailingCheckDecides) {
    const TestCertificate& leaf = kmsLeaf();
    const std::string n = modulusOf(leaf);
    const std::vector<std::string> chain = chainOf(leaf);
    // The same number with one zero byte in front. The modulus is compared as bytes, so this
    // spelling is refused.
    const std::string paddedN = Base64::URLEncode(std::string(1, '\0') + Base64::URLDecode(n));
    std::vector<std::string> damagedMiddle = chain;
    // Half of the Base64 text is cut off. The leaf stays whole, so key and host checks still pass
    // and the chain check is the one that fails.
    damagedMiddle[1] = damagedMiddle[1].substr(0, damagedMiddle[1].size() / 2);
    const TestCertificate& ecLeaf = mPki.leaf("kms-ec", testing_certs::serverExtensions(kKmsHost), KeyType::ec());
    // The matching row passes this leaf's own modulus, so the comparison succeeds and the size
    // alone is at fault.
    const TestCertificate& smallLeaf =
        mPki.leaf("kms-1024", testing_certs::serverExtensions(kKmsHost), KeyType::rsa(1024));
    const TestCertificate& forged = forgedLeaf();
    const TestCertificate& belowEndEntity = leafOfEndEntity();

    struct Case {
        const char* name;
        std::string kty;
        std::string kid;
        std::string e;
        std::string n;
        std::vector<std::string> chain;
        Status expected;
        // Null where the row makes no claim about the log.
        const char* logLine;
    };
    // With the chain reversed the root comes first, and its key does not match the modulus, so the
    // key check fails before any order check could. Leaving out the intermediate keeps the known
    // root last, so the root check passes and the issuer check fails.
    const Case cases[] = {
        {"trusted key", "RSA", kKid, kExponent, n, chain, Status::Ok, nullptr},
        {"key type in lower case", "rsa", kKid, kExponent, n, chain, Status::InvalidKty, nullptr},
        {"https key id", "RSA", "https://kms.server.test/keys/1", kExponent, n, chain, Status::InvalidKid, nullptr},
        {"unparsable key id", "RSA", "kms://kms server test/^", kExponent, n, chain, Status::InvalidKid,
         "getting uri scheme failed"},
        {"no certificates: the key is looked for first",
         "RSA",
         kKid,
         kExponent,
         n,
         {},
         Status::InvalidPublicKeyQualities,
         nullptr},
        {"modulus with a leading zero byte", "RSA", kKid, kExponent, paddedN, chain, Status::InvalidPublicKeyQualities,
         "checking public key modulus failed"},
        {"another exponent", "RSA", kKid, "AQAA", n, chain, Status::InvalidPublicKeyQualities, nullptr},
        {"elliptic-curve leaf", "RSA", kKid, kExponent, n, chainOf(ecLeaf), Status::InvalidPublicKeyQualities, nullptr},
        {"1024-bit key", "RSA", kKid, kExponent, modulusOf(smallLeaf), chainOf(smallLeaf),
         Status::InvalidPublicKeyQualities, "checking public key size failed"},
        {"chain in reverse order",
         "RSA",
         kKid,
         kExponent,
         n,
         {chain[2], chain[1], chain[0]},
         Status::InvalidPublicKeyQualities,
         nullptr},
        {"key id for another host", "RSA", "kms://other.server.test/keys/1", kExponent, n, chain,
         Status::InvalidHostname, "checking hostname failed 0"},
        {"damaged intermediate", "RSA", kKid, kExponent, n, damagedMiddle, Status::InvalidChain, nullptr},
        {"chain stops at the intermediate",
         "RSA",
         kKid,
         kExponent,
         n,
         {chain[0], chain[1]},
         Status::InvalidRoot,
         nullptr},
        {"leaf named as issued by the intermediate, signed by another key", "RSA", kKid, kExponent, modulusOf(forged),
         chainOf(forged), Status::InvalidIssuers, "checking issuer failed: signature at position 0"},
        {"issuer that is no CA",
         "RSA",
         kKid,
         kExponent,
         modulusOf(belowEndEntity),
         {bodyOf(belowEndEntity), bodyOf(mPki.factory().get("end-entity")), chain[1], chain[2]},
         Status::InvalidIssuers,
         "checking issuer failed: not a CA"},
        {"intermediate left out",
         "RSA",
         kKid,
         kExponent,
         n,
         {chain[0], chain[2]},
         Status::InvalidIssuers,
         "checking issuer failed "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearLog();
        // A validator stores its status, so a new one is built per row.
        cert::KMSPublicKeyValidator validator(c.kty, c.kid, c.e, c.n, c.chain);
        EXPECT_EQ(validator.checkPublicKey(), c.expected);
        if (c.logLine) {
            // Should the count be wrong, the failure message lists the logged lines that contain
            // "checking", showing which check spoke instead.
            EXPECT_EQ(logged(c.logLine).size(), 1u) << ::testing::PrintToString(logged("checking"));
        }
    }

    // Where the command line judges the same chains, it agrees.
    EXPECT_TRUE(opensslVerifies(leaf, mPki.intermediate().pemPath));
    EXPECT_FALSE(opensslVerifies(forged, mPki.intermediate().pemPath));
}

TEST_F(KMSPublicKeyValidatorTest, UnknownRootIsRefused) {
    // Takes back the root that SetUp registered; the chain is otherwise the one accepted as Ok in
    // the table above.
    cert::PinningTablesTestAPI::reset();
    const TestCertificate& leaf = kmsLeaf();
    cert::KMSPublicKeyValidator validator("RSA", kKid, kExponent, modulusOf(leaf), chainOf(leaf));
    EXPECT_EQ(validator.checkPublicKey(), Status::InvalidRoot);
}

// The end itself is already outside: one second before it passes, the exact moment fails.
TEST_F(KMSPublicKeyValidatorTest, ValidityEndsAtNotAfter) {
    const TestCertificate& leaf = kmsLeaf();
    const int64_t end = chainEndMs(leaf);
    struct Case {
        const char* name;
        // Milliseconds, like chainEndMs. The 400 days in the last row are 34,560,000,000 ms,
        // beyond 32 bits, which is why that product starts from an int64_t.
        int64_t now;
        Status expected;
    } const cases[] = {
        {"a second before the end", end - 1000, Status::Ok},
        {"at the end", end, Status::InvalidValidityPeriods},
        {"a second after the end", end + 1000, Status::InvalidValidityPeriods},
        {"before the certificates started", end - int64_t(400) * 24 * 3600 * 1000, Status::InvalidValidityPeriods},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearLog();
        // Copied so that the clock function holds its own value instead of a reference into the
        // loop.
        const int64_t now = c.now;
        TimeUtils::overrideable::g_getNowFunc = [now] { return now; };
        cert::KMSPublicKeyValidator validator("RSA", kKid, kExponent, modulusOf(leaf), chainOf(leaf));
        EXPECT_EQ(validator.checkPublicKey(), c.expected);
        // Dates that compare fine are no failure of the comparison.
        EXPECT_TRUE(logged("date failed").empty());
    }
}

TEST_F(KMSPublicKeyValidatorTest, StatusStoredBySingleCheckStands) {
    const TestCertificate& leaf = kmsLeaf();
    cert::KMSPublicKeyValidator validator("RSA", kKid, kExponent, modulusOf(leaf), chainOf(leaf));
    // A passing single check must not disturb the full run made on the same object at the end of
    // the test.
    EXPECT_TRUE(validator.checkKty());
    // A check that fails on its own stores its status; a full run that passes keeps it.
    cert::KMSPublicKeyValidator partial("RSA", kKid, kExponent, modulusOf(leaf), {});
    EXPECT_FALSE(partial.checkChain());
    EXPECT_EQ(partial.getStatus(), Status::InvalidChain);
    EXPECT_EQ(validator.checkPublicKey(), Status::Ok);
}

TEST_F(KMSPublicKeyValidatorTest, EntryPointAnswersAndLogsStatusInHex) {
    const TestCertificate& leaf = kmsLeaf();
    EXPECT_TRUE(cert::CertificateUtils::verifyKMSPublicKey("RSA", kKid, kExponent, modulusOf(leaf), chainOf(leaf)));
    // Success has to be silent, which also means the count at the end stems from the second call
    // alone.
    EXPECT_TRUE(logged("KMS public key verification failed").empty());

    const int64_t end = chainEndMs(leaf);
    // One second past the end of the chain, the moment shown above to give InvalidValidityPeriods;
    // the entry point prints that status as 8.
    TimeUtils::overrideable::g_getNowFunc = [end] { return end + 1000; };
    EXPECT_FALSE(cert::CertificateUtils::verifyKMSPublicKey("RSA", kKid, kExponent, modulusOf(leaf), chainOf(leaf)));
    EXPECT_EQ(logged("KMS public key verification failed with status 8").size(), 1u);
}

}  // namespace
