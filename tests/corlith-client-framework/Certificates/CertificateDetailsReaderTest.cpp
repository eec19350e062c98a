/*
 * Holds two ways of decoding a certificate, Quick and Full, to the same visible results. Generated
 * and altered certificates go through both decodings directly, and then, placed in chains, through
 * verifyCertificateChain under several pinning setups, where verdicts, report and log must agree.
 * Two smaller tests check that the quick path keeps the key encoded, and that a key it leaves to
 * the full path still pins a chain. The chosen decoding, the details cache, the pinning tables and
 * the FIPS override are shared state reached through static calls, so the order of resetting,
 * setting up and judging matters.
 */
#include "Certificates/CertificateDetailsReader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <openssl/err.h>
#include <openssl/x509.h>

#include "Certificates/CertificateContext.h"
#include "Certificates/CertificateUtils.h"
#include "OpenSSLHelpers/X509Helpers.h"
#include "tests/corlith-client-framework/Certificates/support/CertificateTestFixture.h"

using testing_certs::CertificateTest;
using testing_certs::Der;
using testing_certs::KeyType;
using testing_certs::makeInfo;
using Decoding = cert::CertificateDetailsReader::Decoding;

namespace {

// Chains are judged for this one host, even where the leaf was issued for another name such as
// p384-key.server.test, so the outcomes being compared differ in decoding alone.
const char* const kReaderHost = "server.server.test";

// The name labels failures and is also the key by which a test looks a sample up again, so it must
// be unique within the list.
struct Sample {
    std::string name;
    Der der;
};

// The error text goes to a local string first, so callers that don't need it can leave the pointer
// null. A pointer that is given gets overwritten on success too.
std::optional<cert::CertificateDetails> read(const Der& der, Decoding decoding, std::string* errorText = nullptr) {
    std::string error;
    auto details = cert::CertificateDetailsReader::read(der, decoding, error);
    if (errorText) *errorText = error;
    return details;
}

// Only for certificates known to decode: value() throws std::bad_optional_access on an empty
// result, which ends the test.
cert::CertificateDetails readInFull(const Der& der) { return read(der, Decoding::Full).value(); }

// The certificate with one byte of its subject key's bits changed in place (lengths untouched, so
// the certificate still decodes; its signature no longer matters here).
Der withKeyByteChanged(Der der, const std::string& keyHex, bool lastByte) {
    Der key;
    // Two hex digits make one byte, so "30818a" gives 0x30, 0x81, 0x8a.
    for (std::size_t i = 0; i + 1 < keyHex.size(); i += 2) {
        key.push_back(static_cast<unsigned char>(std::stoi(keyHex.substr(i, 2), nullptr, 16)));
    }
    const auto found = std::search(der.begin(), der.end(), key.begin(), key.end());
    // Throwing here keeps an unaltered certificate from passing under an altered one's name.
    // keyHex must not be empty, because an empty pattern matches at the very start. Flipping the
    // lowest bit of an RSA key's first byte turns its SEQUENCE tag 0x30 into 0x31, while flipping
    // that of an uncompressed EC point's last byte changes y and moves the point off the curve.
    if (found == der.end()) throw std::runtime_error("key bits not found in the certificate");
    *(lastByte ? found + static_cast<long>(key.size()) - 1 : found) ^= 0x01;
    return der;
}

// The outer SEQUENCE's length written with one byte more than it needs. OpenSSL takes it and
// encodes the certificate again in the short form for its digests, so a digest of the bytes as
// received would differ.
Der withLongFormLength(const Der& der) {
    // 0x82 announces two length bytes, the only form rewritten here; a certificate whose content
    // is shorter than 256 bytes or longer than 65535 would have another header and is refused.
    if (der.size() < 4 || der[0] != 0x30 || der[1] != 0x82) throw std::runtime_error("unexpected certificate header");
    Der longer(der.size() + 1);
    longer[0] = 0x30;
    // 0x83 announces three length bytes, and the first of them is zero: 30 82 04 10 becomes 30 83
    // 00 04 10. The value stays 0x0410, and everything from the old length bytes on moves up by
    // one.
    longer[1] = 0x83;
    longer[2] = 0x00;
    std::copy(der.begin() + 2, der.end(), longer.begin() + 3);
    return longer;
}

// Uses EXPECT throughout, so one run reports all the fields that differ for a sample. A field
// added to CertificateDetails goes uncompared until it gets a line here.
void expectSameDetails(const cert::CertificateDetails& quick, const cert::CertificateDetails& full,
                       const std::string& name) {
    EXPECT_EQ(quick.issuedTo, full.issuedTo) << name;
    EXPECT_EQ(quick.issuedBy, full.issuedBy) << name;
    EXPECT_EQ(quick.sha256, full.sha256) << name;
    EXPECT_EQ(quick.sha1, full.sha1) << name;
    EXPECT_EQ(quick.publicKey.keyHex, full.publicKey.keyHex) << name;
    EXPECT_EQ(quick.publicKey.keyType, full.publicKey.keyType) << name;
    EXPECT_EQ(quick.publicKey.bits, full.publicKey.bits) << name;
    EXPECT_EQ(quick.usage.keyUsage, full.usage.keyUsage) << name;
    EXPECT_EQ(quick.usage.extendedKeyUsage, full.usage.extendedKeyUsage) << name;
    EXPECT_EQ(quick.usage.noExtendedKeyUsage, full.usage.noExtendedKeyUsage) << name;
    EXPECT_EQ(quick.usage.anyExtendedKeyUsage, full.usage.anyExtendedKeyUsage) << name;
}

class CertificateDetailsReaderTest : public CertificateTest {
protected:
    // The comparison of chains ends on Full, so the decoding has to be put back to Quick. The
    // cache is emptied as well, or details read by one test could answer for the next.
    void TearDown() override {
        cert::CertificateContextImpl::TestAPI::setDecoding(Decoding::Quick);
        cert::CertificateContextImpl::clearDetailsCache();
        CertificateTest::TearDown();
    }

    // Issues a leaf whose key is made from the given options and whose host follows from its name:
    // "p521-key" is issued for p521-key.server.test.
    const testing_certs::TestCertificate& keyLeaf(const std::string& name, std::vector<std::string> genpkeyOptions) {
        return mPki.leaf(name, testing_certs::serverExtensions(name + ".server.test"),
                         KeyType::generated(std::move(genpkeyOptions)));
    }

    // Leaves for every kind of key and usage the certificate tests meet, keys the quick decoding
    // leaves to the full one, and certificates altered byte by byte.
    std::vector<Sample> samples() {
        // These two leaves also serve as raw material for the altered samples further down. The
        // alterations work on copies, so the originals stay intact for comparison.
        const auto& server = mPki.serverLeaf();
        const auto& ecLeaf = mPki.leaf("ec-key", testing_certs::serverExtensions("ec-key.server.test"), KeyType::ec());
        // Ends in a newline because further extension lines are appended directly to it.
        const std::string basic = "basicConstraints = CA:false\n";
        // Names marked "built in full" belong to keys the quick decoding hands over. Some names
        // are looked up by their exact text in a test below, so renaming a sample means changing
        // that lookup too.
        std::vector<Sample> samples = {
            {"root (P-256, CA)", mPki.root().der},
            {"intermediate (RSA 2048, CA)", mPki.intermediate().der},
            {"RSA 2048 server leaf", server.der},
            {"P-256 server leaf", ecLeaf.der},
            {"RSA 1024, digitalSignature only",
             mPki.leaf("signature-no-eku-rsa1024", basic + "keyUsage = digitalSignature\n", KeyType::rsa(1024)).der},
            {"client authentication only",
             mPki.leaf("client-only", basic + "keyUsage = digitalSignature\nextendedKeyUsage = clientAuth\n",
                       KeyType::ec())
                 .der},
            {"no key usage", mPki.leaf("no-key-usage", basic + "extendedKeyUsage = serverAuth\n", KeyType::ec()).der},
            {"no extensions at all", mPki.leaf("no-extensions", "", KeyType::ec()).der},
            {"P-384", keyLeaf("p384-key", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-384"}).der},
            {"P-521", keyLeaf("p521-key", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-521"}).der},
            {"secp256k1 (built in full)",
             keyLeaf("secp256k1-key", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:secp256k1"}).der},
            {"P-256 with explicit parameters (built in full)",
             keyLeaf("explicit-p256-key",
                     {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-pkeyopt", "ec_param_enc:explicit"})
                 .der},
            {"Ed25519 (built in full)", keyLeaf("ed25519-key", {"-algorithm", "ED25519"}).der},
            {"RSA-PSS (built in full)",
             keyLeaf("rsa-pss-key", {"-algorithm", "RSA-PSS", "-pkeyopt", "rsa_keygen_bits:1024"}).der},
            {"RSA key bits that are no RSA key",
             withKeyByteChanged(server.der, readInFull(server.der).publicKey.keyHex, false)},
            {"EC point off the curve", withKeyByteChanged(ecLeaf.der, readInFull(ecLeaf.der).publicKey.keyHex, true)},
            {"bytes after the certificate",
             [&] {
                 Der der = server.der;
                 der.insert(der.end(), {0x00, 0x00, 0x05});
                 return der;
             }()},
            {"length in the long form", withLongFormLength(server.der)},
        };
        return samples;
    }
};

TEST_F(CertificateDetailsReaderTest, BothDecodingsReadEveryCertificateAlike) {
    auto all = samples();
    // These inputs are added here rather than in samples(), whose entries are also used as leaves
    // in the chain test. In the second one 0x82 promises two length bytes and only one follows.
    all.push_back({"truncated", testing_certs::damaged(mPki.serverLeaf().der)});
    all.push_back({"not DER at all", Der{0x30, 0x82, 0x01}});
    all.push_back({"empty", Der{}});

    for (const auto& sample : all) {
        std::string quickError;
        std::string fullError;
        const auto quick = read(sample.der, Decoding::Quick, &quickError);
        const auto full = read(sample.der, Decoding::Full, &fullError);
        // Must be an ASSERT: the comparison below dereferences both results after testing only the
        // full one.
        ASSERT_EQ(quick.has_value(), full.has_value()) << sample.name;
        if (full) {
            expectSameDetails(*quick, *full, sample.name);
        } else {
            // When both are empty they would also be equal, so the message is first required to
            // say something.
            EXPECT_FALSE(fullError.empty()) << sample.name;
            EXPECT_EQ(quickError, fullError) << sample.name;
        }
        // Whether decoding succeeded or failed, it must leave OpenSSL's error queue empty. A
        // leftover entry could be taken for the failure of a later call on the same thread, and
        // would fail the samples that follow.
        EXPECT_EQ(ERR_peek_error(), 0u) << sample.name;
    }

    // The altered certificates do what their names say.
    const auto byName = [&](const std::string& name) {
        // The search result is dereferenced unchecked, so the name has to match a sample exactly.
        return readInFull(std::find_if(all.begin(), all.end(), [&](const Sample& s) { return s.name == name; })->der);
    };
    const auto server = readInFull(mPki.serverLeaf().der);
    // A key that cannot be built leaves the certificate readable and shows up as key type 0.
    EXPECT_EQ(byName("RSA key bits that are no RSA key").publicKey.keyType, 0);
    EXPECT_EQ(byName("EC point off the curve").publicKey.keyType, 0);
    // Neither trailing bytes nor a longer length field may change the fingerprint, or a
    // block-listed certificate could be presented under a second one.
    EXPECT_EQ(byName("bytes after the certificate").sha256, server.sha256);
    EXPECT_EQ(byName("length in the long form").sha256, server.sha256);
    // A size worked out from the 66-byte coordinates would come to 528.
    EXPECT_EQ(byName("P-521").publicKey.bits, 521);
}

TEST_F(CertificateDetailsReaderTest, QuickDecodingLeavesTheKeyEncodedAndTheRestWhole) {
    const auto& server = mPki.serverLeaf();
    const auto certificate = cert::CertificateDetailsReader::decodeLeavingKeyEncoded(server.der);
    ASSERT_TRUE(certificate);
    // The key object is what costs; were it built here, the quick decoding would save nothing.
    EXPECT_EQ(X509_get0_pubkey(certificate.get()), nullptr);
    // Asking for a key that was not built can leave entries in the error queue.
    ERR_clear_error();

    unsigned char* encoded = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself and leaves the pointer at its
    // start, so the caller frees it with OPENSSL_free. Getting the same bytes back shows that
    // nothing was lost by leaving the key encoded.
    const int length = i2d_X509(certificate.get(), &encoded);
    ASSERT_GT(length, 0);
    EXPECT_EQ(Der(encoded, encoded + length), server.der);
    OPENSSL_free(encoded);

    const unsigned char* bits = nullptr;
    int bitsLength = 0;
    // The bits returned point into the certificate, so they are not freed and are valid only while
    // it lives. Null arguments skip the parts not wanted.
    ASSERT_EQ(X509_PUBKEY_get0_param(nullptr, &bits, &bitsLength, nullptr, X509_get_X509_PUBKEY(certificate.get())), 1);
    EXPECT_EQ(cert::toLowerHex(bits, static_cast<std::size_t>(bitsLength)), testing_certs::keyHexOf(server));

    EXPECT_FALSE(cert::CertificateDetailsReader::decodeLeavingKeyEncoded(testing_certs::damaged(server.der)));
    EXPECT_FALSE(cert::CertificateDetailsReader::decodeLeavingKeyEncoded(Der{}));
}

TEST_F(CertificateDetailsReaderTest, VerdictsReportsAndLogsMatchWithEitherDecoding) {
    const auto& server = mPki.serverLeaf();
    const auto& intermediate = mPki.intermediate();
    const auto& root = mPki.root();

    std::vector<std::pair<std::string, std::vector<Der>>> chains;
    // The root and intermediate samples land in the leaf's place too, so oddly ordered chains are
    // compared as well.
    for (const auto& sample : samples()) {
        chains.push_back({sample.name + " below the test intermediate", {sample.der, intermediate.der, root.der}});
    }
    chains.push_back({"undecodable intermediate", {server.der, testing_certs::damaged(intermediate.der), root.der}});
    chains.push_back(
        {"intermediate with a key built in full",
         {server.der, keyLeaf("secp256k1-key", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:secp256k1"}).der,
          root.der}});
    // Here the server leaf comes last, behind ten copies of the root, so the setups below take the
    // root as the leaf and the server leaf as the root.
    chains.push_back({"eleven certificates", std::vector<Der>(10, root.der)});
    chains.back().second.push_back(server.der);
    chains.push_back({"empty chain", {}});

    struct Outcome {
        bool imported;
        bool valid;
        bool manInTheMiddle;
        std::string report;
        std::vector<std::string> log;
    };
    // The cache must be emptied after choosing the decoding; otherwise the second run could reuse
    // details from the first and the comparison would prove nothing. Clearing the log limits it to
    // this run's lines.
    const auto judge = [&](const std::vector<Der>& chain, Decoding decoding) {
        cert::CertificateContextImpl::TestAPI::setDecoding(decoding);
        cert::CertificateContextImpl::clearDetailsCache();
        clearLog();
        auto context = cert::CertificateUtils::verifyCertificateChain(makeInfo(chain, kReaderHost));
        return Outcome{context->wasCertificateChainImported(), context->isCertificateChainValid(),
                       context->isMITMCertificate(), context->toString(), logged("")};
    };

    for (const auto& [chainName, chain] : chains) {
        // The keys and digests the policy tables are set from, as the full decoding reads them.
        std::vector<cert::CertificateDetails> full;
        // Certificates that don't decode are skipped, so positions count decoded ones: with an
        // undecodable intermediate, position 1 is the root.
        for (const auto& der : chain) {
            if (auto details = read(der, Decoding::Full)) full.push_back(*details);
        }
        // The setups run later, after the tables are reset, so those that use a key or fingerprint
        // capture it by value; the locals they come from are gone by then.
        std::vector<std::pair<std::string, std::function<void()>>> setups = {
            {"unknown root, nothing pinned", [] {}},
        };
        // An empty chain gets the first setup alone, since front() and back() need at least one
        // element.
        if (!full.empty()) {
            const std::string rootSha = full.back().sha256;
            for (std::size_t position = 0; position < full.size() && position < 3; ++position) {
                const std::string key = full[position].publicKey.keyHex;
                if (key.empty()) continue;
                setups.push_back({"known root, key " + std::to_string(position) + " pinned", [=] {
                                      cert::PinningTablesTestAPI::addKnownRoot(rootSha);
                                      cert::setPublicKeyList({key});
                                  }});
                // Same tables as the setup before; only the FIPS override changes, from the (true,
                // false) set ahead of each setup to (true, true).
                setups.push_back({"known root, key " + std::to_string(position) + " pinned, FIPS", [=] {
                                      cert::PinningTablesTestAPI::addKnownRoot(rootSha);
                                      cert::setPublicKeyList({key});
                                      corlith::FipsUtils::TestAPI::overrideFipsValue(true, true);
                                  }});
            }
            const std::string leafSha = full.front().sha256;
            setups.push_back(
                {"leaf block-listed", [=] { cert::PinningTablesTestAPI::setBlockListedCertificates({leafSha}); }});
        }

        for (const auto& [setupName, setUp] : setups) {
            const std::string name = chainName + ", " + setupName;
            std::optional<Outcome> outcomes[2];
            for (Decoding decoding : {Decoding::Quick, Decoding::Full}) {
                // Resetting comes first and setUp last, so that a setup starts from empty pins and
                // can replace the default FIPS override.
                cert::PinningTablesTestAPI::reset();
                corlith::FipsUtils::TestAPI::overrideFipsValue(true, false);
                setUp();
                outcomes[decoding == Decoding::Quick ? 0 : 1] = judge(chain, decoding);
            }
            const Outcome& quick = *outcomes[0];
            const Outcome& fullOutcome = *outcomes[1];
            EXPECT_EQ(quick.imported, fullOutcome.imported) << name;
            EXPECT_EQ(quick.valid, fullOutcome.valid) << name;
            EXPECT_EQ(quick.manInTheMiddle, fullOutcome.manInTheMiddle) << name;
            EXPECT_EQ(quick.report, fullOutcome.report) << name;
            EXPECT_EQ(quick.log, fullOutcome.log) << name;
        }
    }
}

// Only the middle certificate's key is pinned, and it is a secp256k1 key, which the quick decoding
// does not build. If that key got lost on the way to the full decoding, the chain would match no
// pin.
TEST_F(CertificateDetailsReaderTest, KeyLeftToTheFullDecodingStillPinsItsChain) {
    const auto& other = keyLeaf("secp256k1-key", {"-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:secp256k1"});
    const std::vector<Der> chain = {mPki.serverLeaf().der, other.der, mPki.root().der};
    cert::PinningTablesTestAPI::addKnownRoot(mPki.factory().fingerprint("root"));
    const std::string key = readInFull(other.der).publicKey.keyHex;
    // An empty key would make the pin below meaningless, so the test stops here instead.
    ASSERT_FALSE(key.empty());
    cert::setPublicKeyList({key});

    auto context = cert::CertificateUtils::verifyCertificateChain(makeInfo(chain, kReaderHost));
    EXPECT_TRUE(context->wasCertificateChainImported());
    EXPECT_TRUE(context->isCertificateChainValid());
    EXPECT_FALSE(context->isMITMCertificate());
}

}  // namespace
