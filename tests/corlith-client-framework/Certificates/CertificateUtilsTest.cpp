/*
 * Runs certificate chains from the test PKI through CertificateUtils and compares the returned
 * verdict, or the extracted text and fingerprints, with fixed expectations. The verdict tests
 * share three pieces of state with the code under test: the pinning tables, the FIPS override and
 * the captured log. They fill the tables first, wrap a chain and host in a record, ask for a
 * context, then read its flags and the error lines logged meanwhile. The base fixture resets that
 * state around a test; a test that asks for several verdicts has to reset or clear between them
 * itself. The later tests cover validity periods and request bodies, which take plain bytes or
 * text instead of a record.
 */
#include "Certificates/CertificateUtils.h"

#include <gtest/gtest.h>

#include <functional>

#include "Certificates/CertificateContext.h"
#include "OpenSSLHelpers/CertificateInfoEx.h"
#include "OpenSSLHelpers/KeyAndRequestHelpers.h"
#include "Utilities/Base64.h"
#include "tests/corlith-client-framework/Certificates/support/CertificateTestFixture.h"

using testing_certs::CertificateTest;
using testing_certs::Der;
using testing_certs::KeyType;
using testing_certs::makeInfo;

namespace {

// A subdomain of "server.test", so entries made for that domain in the tables below are expected
// to cover this host.
const char* const kUtilsHost = "server.server.test";

// These markers are looked up as substrings of logged messages. This one is the tail of its line,
// because the host is printed before it; ErrorLinesNameTheHost checks the full text.
const char* const kBlockListedLine = "is block listed.";
const char* const kPinningFailedLine = "Cert-pinning failed for the url: ";
const char* const kNotPinnedLine = "Certificate is NOT pinned.";
const char* const kImportFailedLine = "Failed to import the certificate chain for the url: ";

// An end-entity leaf meant for clients: it may sign, but its extended key usage leaves out server
// authentication. That is what makes it unfit for a host in the policy table.
std::string clientOnlyExtensions() {
    return "basicConstraints = CA:false\nkeyUsage = digitalSignature\nextendedKeyUsage = clientAuth\n";
}

class CertificateUtilsTest : public CertificateTest {
protected:
    // The root is requested from the PKI before its fingerprint is looked up by name. A known root
    // makes the policy stricter: an unpinned chain under it is refused, while the same chain under
    // an unknown root is still accepted.
    void trustTestRoot() {
        mPki.root();
        cert::PinningTablesTestAPI::addKnownRoot(mPki.factory().fingerprint("root"));
    }
    // Pins the key of the issuer instead of the leaf's, so chains with different leaves all match
    // the pin and the leaf's own fitness decides the outcome.
    void pinIntermediate() { cert::setPublicKeyList({testing_certs::keyHexOf(mPki.intermediate())}); }
};

// Walks a table of policy situations. Neighbouring rows often differ in a single input, so a
// change of verdict can be traced to that input.
TEST_F(CertificateUtilsTest, PolicyOutcomes) {
    const auto server = mPki.chain(mPki.serverLeaf());
    const auto clientOnly = mPki.chain(mPki.leaf("client-only", clientOnlyExtensions(), KeyType::ec()));
    const auto small = mPki.chain(mPki.leaf(
        "signature-no-eku-rsa1024", "basicConstraints = CA:false\nkeyUsage = digitalSignature\n", KeyType::rsa(1024)));
    // The middle certificate is cut to half its bytes, while leaf and root stay intact. With this
    // chain even a pinned leaf key ends in an import failure, yet an allow-listed host is still
    // accepted.
    const std::vector<Der> brokenMiddle = {mPki.serverLeaf().der, testing_certs::damaged(mPki.intermediate().der),
                                           mPki.root().der};
    const std::string serverSha = mPki.factory().fingerprint("server");
    const std::string intermediateKey = testing_certs::keyHexOf(mPki.intermediate());
    const std::string leafKey = testing_certs::keyHexOf(mPki.serverLeaf());

    struct Case {
        const char* name;
        // Runs after the loop has emptied the tables, so it states everything the row depends on.
        // The lambdas capture the strings above by reference, which holds because table and loop
        // live in the same function.
        std::function<void()> setUp;
        std::vector<Der> chain;
        std::string host;
        // The transport's own verdict, copied into the record. When it is false the context is
        // expected to be invalid even for a pinned or allow-listed host.
        bool verified;
        bool valid;
        // Independent of `valid`: an unpinned chain under an unknown root is accepted and still
        // flagged, while an unfit leaf under a pinned key is refused without being flagged.
        bool manInTheMiddle;
        // Markers that must appear exactly once; the remaining ones must not appear at all.
        std::vector<const char*> errors;
    };
    const Case cases[] = {
        {"block-listed certificate on an allow-listed host",
         [&] {
             // Both tables apply to this chain, and the block list has to win over the allow list.
             cert::PinningTablesTestAPI::setAllowListedDomains({"server.test"});
             cert::PinningTablesTestAPI::setBlockListedCertificates({serverSha});
         },
         server,
         kUtilsHost,
         true,
         false,
         true,
         {kBlockListedLine}},
        {"block-listed domain",
         [&] { cert::addDomainToBlockList("server.test"); },
         server,
         kUtilsHost,
         true,
         false,
         true,
         {kBlockListedLine}},
        {"allow-listed host",
         [&] {
             // With the root known and nothing pinned, the chain would fail the pinning check; the
             // allow list alone turns the result into an accepted one.
             trustTestRoot();
             cert::PinningTablesTestAPI::setAllowListedDomains({"server.test"});
         },
         server,
         kUtilsHost,
         true,
         true,
         false,
         {}},
        {"allow-listed host, refused by the transport",
         [&] { cert::PinningTablesTestAPI::setAllowListedDomains({"server.test"}); },
         server,
         kUtilsHost,
         false,
         false,
         false,
         {}},
        {"a host merely ending like an allow-listed domain",
         [&] {
             trustTestRoot();
             // The allow-listed name stands at the front of this row's host, not at its end, so a
             // plain substring search would wrongly accept it.
             cert::PinningTablesTestAPI::setAllowListedDomains({"server.test"});
         },
         server,
         "server.test.attacker.example",
         true,
         false,
         true,
         {kNotPinnedLine, kPinningFailedLine}},
        {"pinned key, leaf fit",
         [&] {
             trustTestRoot();
             pinIntermediate();
         },
         server,
         kUtilsHost,
         true,
         true,
         false,
         {}},
        {"pinned key, leaf fit, refused by the transport",
         [&] {
             // Same tables as the row before. The transport's refusal makes the chain invalid, but
             // it is no pinning failure, so nothing is flagged or logged.
             trustTestRoot();
             pinIntermediate();
         },
         server,
         kUtilsHost,
         false,
         false,
         false,
         {}},
        {"pinned key, leaf unfit, no known root",
         [&] { pinIntermediate(); },
         clientOnly,
         kUtilsHost,
         true,
         true,
         false,
         {}},
        {"pinned key, leaf unfit, known root",
         [&] {
             // The previous row accepts this leaf because the root is unknown. Once the root is
             // known the leaf's usage counts: the pin still matches, so the "NOT pinned" line
             // stays away, but the pinning failure is logged.
             trustTestRoot();
             pinIntermediate();
         },
         clientOnly,
         kUtilsHost,
         true,
         false,
         false,
         {kPinningFailedLine}},
        {"nothing pinned, known root",
         [&] { trustTestRoot(); },
         server,
         kUtilsHost,
         true,
         false,
         true,
         {kNotPinnedLine, kPinningFailedLine}},
        {"nothing pinned, unknown root", [] {}, server, kUtilsHost, true, true, true, {kNotPinnedLine}},
        {"paired key under its domain",
         [&] {
             trustTestRoot();
             // A paired key counts as pinned just for the domains listed with it;
             // "server.server.test" lies under "server.test".
             cert::PinningTablesTestAPI::setPairedKeys({intermediateKey}, {"server.test"});
         },
         server,
         kUtilsHost,
         true,
         true,
         false,
         {}},
        {"paired key outside its domain",
         [&] {
             trustTestRoot();
             // The host in this row, "evilserver.test", ends in the characters "server.test" but
             // has no dot before them. Matching must respect label boundaries, or the paired key
             // would be accepted here.
             cert::PinningTablesTestAPI::setPairedKeys({intermediateKey}, {"server.test"});
         },
         server,
         "evilserver.test",
         true,
         false,
         true,
         {kNotPinnedLine, kPinningFailedLine}},
        {"pinned key, 1024-bit leaf, FIPS off",
         [&] {
             trustTestRoot();
             pinIntermediate();
         },
         small,
         kUtilsHost,
         true,
         true,
         false,
         {}},
        {"pinned key, 1024-bit leaf, FIPS on",
         [&] {
             trustTestRoot();
             pinIntermediate();
             // Replaces the override the loop has just set, so this has to happen in the row's
             // set-up. The same 1024-bit leaf passes in the row above with FIPS off.
             corlith::FipsUtils::TestAPI::overrideFipsValue(true, true);
         },
         small,
         kUtilsHost,
         true,
         false,
         false,
         {kPinningFailedLine}},
        {"undecodable intermediate, pinned leaf key",
         [&] { cert::setPublicKeyList({leafKey}); },
         brokenMiddle,
         kUtilsHost,
         true,
         false,
         true,
         {kImportFailedLine}},
        {"undecodable intermediate, allow-listed host",
         [&] { cert::PinningTablesTestAPI::setAllowListedDomains({"server.test"}); },
         brokenMiddle,
         kUtilsHost,
         true,
         true,
         false,
         {}},
        {"empty chain", [] {}, {}, kUtilsHost, true, false, true, {kImportFailedLine}},
    };

    for (const auto& c : cases) {
        // Tables and FIPS override go back to a known start before the row's set-up; otherwise
        // entries of an earlier row could decide this one.
        cert::PinningTablesTestAPI::reset();
        corlith::FipsUtils::TestAPI::overrideFipsValue(true, false);
        c.setUp();
        // Cleared after the set-up, so the counts below cover the verification alone.
        clearLog();

        auto context = cert::CertificateUtils::verifyCertificateChain(makeInfo(c.chain, c.host, c.verified));
        // Stops the test on a null context, since the next lines dereference it.
        ASSERT_TRUE(context) << c.name;
        EXPECT_EQ(context->isCertificateChainValid(), c.valid) << c.name;
        EXPECT_EQ(context->isMITMCertificate(), c.manInTheMiddle) << c.name;
        for (const char* line : {kBlockListedLine, kPinningFailedLine, kNotPinnedLine, kImportFailedLine}) {
            // This compares pointers, not text, so rows have to list the named constants; an equal
            // string literal might not be found.
            const bool expected = std::find(c.errors.begin(), c.errors.end(), line) != c.errors.end();
            EXPECT_EQ(logged(line).size(), expected ? 1u : 0u) << c.name << ": " << line;
        }
    }
}

TEST_F(CertificateUtilsTest, ErrorLinesNameTheHost) {
    cert::addDomainToBlockList("server.test");
    cert::CertificateUtils::verifyCertificateChain(makeInfo(mPki.chain(mPki.serverLeaf()), kUtilsHost));
    EXPECT_EQ(logged(kBlockListedLine),
              std::vector<std::string>{"Certificate for the url: server.server.test, is block listed."});

    // Drops the block-listed domain so that the second verification gets as far as the pinning
    // check.
    cert::PinningTablesTestAPI::reset();
    trustTestRoot();
    cert::CertificateUtils::verifyCertificateChain(makeInfo(mPki.chain(mPki.serverLeaf()), kUtilsHost));
    EXPECT_EQ(logged(kPinningFailedLine),
              std::vector<std::string>{"Cert-pinning failed for the url: server.server.test"});
}

// A null record still yields a context, an invalid one. With no host to append, the logged line
// equals the bare marker.
TEST_F(CertificateUtilsTest, NullRecordIsRefused) {
    auto context = cert::CertificateUtils::verifyCertificateChain(std::shared_ptr<network::certificate_info>{});
    ASSERT_TRUE(context);
    EXPECT_FALSE(context->isCertificateChainValid());
    EXPECT_EQ(logged(kImportFailedLine), std::vector<std::string>{kImportFailedLine});
}

TEST_F(CertificateUtilsTest, LayerRecordGivesTheSameVerdictAndSaysItWasImported) {
    trustTestRoot();
    pinIntermediate();
    const auto chain = mPki.chain(mPki.serverLeaf());
    // The error code is 4294967305, that is 2^32 + 9. The context reports 9, so just the low 32
    // bits survive the narrowing.
    auto ex = cert::CertificateUtils::verifyCertificateChain(
        std::make_shared<cert::CertificateInfoEx>(chain, kUtilsHost, int64_t{(int64_t{1} << 32) + 9}, true));
    EXPECT_TRUE(ex->isCertificateChainValid());
    EXPECT_FALSE(ex->isMITMCertificate());
    EXPECT_EQ(ex->getUrl(), kUtilsHost);
    EXPECT_EQ(ex->getCertificateError(), 9);
    EXPECT_EQ(logged("Certificate chain was imported.").size(), 1u);

    clearLog();
    auto plain = cert::CertificateUtils::verifyCertificateChain(makeInfo(chain, kUtilsHost));
    // Host, chain, error 0 and a positive transport verdict agree in both records, so their
    // printed contexts must be identical.
    EXPECT_EQ(plain->toString(), cert::CertificateUtils::verifyCertificateChain(
                                     std::make_shared<cert::CertificateInfoEx>(chain, kUtilsHost, 0, true))
                                     ->toString());
    // The comparison above verified a CertificateInfoEx and so logged an import line, which has to
    // go before its absence can be tested for a plain record and for an empty chain.
    clearLog();
    cert::CertificateUtils::verifyCertificateChain(makeInfo(chain, kUtilsHost));
    cert::CertificateUtils::verifyCertificateChain(
        std::make_shared<cert::CertificateInfoEx>(cert::CertificateInfoEx::Chain{}, kUtilsHost, 0, true));
    EXPECT_TRUE(logged("Certificate chain was imported.").empty());
}

// The certificate that cannot be parsed is skipped, not reported: three entries give two
// fingerprints, in chain order.
TEST_F(CertificateUtilsTest, FingerprintsOfTheParsedChain) {
    auto& factory = mPki.factory();
    const std::vector<Der> chain = {mPki.serverLeaf().der, testing_certs::damaged(mPki.intermediate().der),
                                    mPki.root().der};
    EXPECT_EQ(cert::CertificateUtils::getCerttificateSHA256(makeInfo(chain, kUtilsHost)),
              (std::vector<std::string>{factory.fingerprint("server"), factory.fingerprint("root")}));
    EXPECT_TRUE(cert::CertificateUtils::getCerttificateSHA256(makeInfo({}, kUtilsHost)).empty());
}

// A certificate must be valid now and stay so for more than the coming day: 48 hours left passes,
// 12 hours left fails. One bad entry fails the whole chain, and an empty chain passes.
TEST_F(CertificateUtilsTest, ValidityPeriodsNeedADayToSpare) {
    auto& factory = mPki.factory();
    using std::chrono::hours;
    // `from` and `to` are offsets from the present, so a negative value lies in the past.
    const auto make = [&](const char* name, std::chrono::system_clock::duration from,
                          std::chrono::system_clock::duration to) {
        return factory
            .make(name, {std::string("/CN=") + name, KeyType::ec(), "", testing_certs::kCaExtensions, from, to})
            .der;
    };
    const Der twoDays = make("two-days", -hours(1), hours(48));
    const Der twelveHours = make("twelve-hours", -hours(1), hours(12));
    const Der expired = make("expired", -hours(24 * 10), -hours(24));
    const Der notYet = make("not-yet-valid", hours(24), hours(24 * 30));
    const Der garbage = {0x30, 0x82, 0x01};

    struct Case {
        const char* name;
        std::vector<Der> chain;
        bool valid;
    };
    const Case cases[] = {
        {"empty chain", {}, true},
        {"valid for two more days", {twoDays}, true},
        {"a whole chain", {mPki.serverLeaf().der, mPki.intermediate().der, mPki.root().der}, true},
        {"expires in twelve hours", {twelveHours}, false},
        {"expired", {expired}, false},
        {"not yet valid", {notYet}, false},
        {"one short-lived certificate among good ones", {twoDays, twelveHours, mPki.root().der}, false},
        {"empty entry", {twoDays, Der{}}, false},
        {"undecodable entry", {garbage}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cert::CertificateUtils::checkCertsValidityPeriods(c.chain), c.valid) << c.name;
    }
    // The log is not cleared between rows, so this counts over the whole table. Of the two rows
    // with bytes that are no certificate, one alone produces this message.
    EXPECT_EQ(logged("Unable to create the certificate").size(), 1u);
}

TEST_F(CertificateUtilsTest, RequestBodyOnOneLine) {
    auto request = cert::getX509Req(cert::generatePrime256ECKey(), "device");
    const std::string pem = cert::getPEMFromX509Req(request);
    unsigned char* encoded = nullptr;
    // Given a null output pointer, i2d_X509_REQ allocates the buffer itself. The caller owns it,
    // so the bytes are copied into a vector before OPENSSL_free releases it.
    const int length = i2d_X509_REQ(request.get(), &encoded);
    const std::vector<unsigned char> der(encoded, encoded + length);
    OPENSSL_free(encoded);

    const std::string body = cert::CertificateUtils::getCertificateRequestPEMBase64(pem);
    EXPECT_EQ(body.find('\n'), std::string::npos);
    // Decoding the single line must give back the exact DER of the request, which proves that just
    // markers and line breaks were removed.
    EXPECT_EQ(Base64::decode(body), der);

    const std::string begin = "-----BEGIN CERTIFICATE REQUEST-----";
    const std::string end = "-----END CERTIFICATE REQUEST-----";
    struct Case {
        const char* name;
        std::string text;
        std::string expected;
    };
    // The last begin marker selects the request, and newlines and spaces are dropped: "CC DD" and
    // "EE" join to "CCDDEE". Carriage returns are kept. A missing marker, or an end marker that
    // comes before the last begin marker, gives an empty string.
    const Case cases[] = {
        {"the last of two requests", begin + "\nAAAA\nBBBB\n" + end + "\n" + begin + "\nCC DD\nEE\n" + end + "\n",
         "CCDDEE"},
        {"carriage returns stay", begin + "\r\nAB\r\nCD\r\n" + end, "\rAB\rCD\r"},
        {"no end marker", begin + "\nAAAA\n", ""},
        {"no begin marker", "AAAA\n" + end, ""},
        {"end marker before the last begin marker", end + "\n" + begin + "\nAAAA\n", ""},
        {"empty text", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cert::CertificateUtils::getCertificateRequestPEMBase64(c.text), c.expected) << c.name;
    }
}

}  // namespace
