/*
 * Checks how certificate chains are parsed, judged and reported, using certificates from the
 * fixture's test PKI and comparing many results with the output of the openssl command line. A
 * test puts DER certificates and a host into a record with makeInfo, builds a context from it,
 * then reads details, verdicts or the JSON report. Several verdicts also depend on process-wide
 * state: the FIPS override, the user defaults, the known roots and the block list. Tests change
 * that state before building the context that has to see it. CertificateContextImpl is used
 * directly where the parsed fields themselves are compared.
 */
#include "Certificates/CertificateContext.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "Certificates/CertificateUtils.h"
#include "Core/Assert.h"
#include "OpenSSLHelpers/CertificateInfoEx.h"
#include "OpenSSLHelpers/X509Helpers.h"
#include "platform/system/UserDefaults.h"
#include "tests/corlith-client-framework/Certificates/support/CertificateTestFixture.h"
#include "tests/platform/system/support/TestEnvironment.h"

using testing_certs::CertificateTest;
using testing_certs::Der;
using testing_certs::KeyType;
using testing_certs::makeInfo;

namespace {

const char* const kHost = "server.server.test";

// Builds the extension lines for an OpenSSL configuration. An empty argument leaves its line out,
// so the certificate lacks that extension altogether; the tests treat this differently from an
// extension that lists no server use.
std::string extensions(const std::string& keyUsage, const std::string& extendedKeyUsage) {
    std::string text = "basicConstraints = CA:false\n";
    if (!keyUsage.empty()) text += "keyUsage = " + keyUsage + "\n";
    if (!extendedKeyUsage.empty()) text += "extendedKeyUsage = " + extendedKeyUsage + "\n";
    return text;
}

class CertificateContextTest : public CertificateTest {
protected:
    // Gives two lowercase hex digits per byte, the form of publicKey.keyHex, so a key file written
    // by openssl can be compared with it directly.
    std::string fileBytesHex(const std::string& path) {
        const std::string bytes = testing_certs::CertificateFactory::read(path);
        return cert::toLowerHex(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    }
};

TEST_F(CertificateContextTest, DetailsMatchTheCommandLine) {
    auto& factory = mPki.factory();
    const auto& leaf = mPki.serverLeaf();
    const auto& ecLeaf = mPki.leaf("ec-key", testing_certs::serverExtensions("ec-key.server.test"), KeyType::ec());
    // The two leaves do not sign each other; parsing keeps them in the order given, which the
    // indexes 0 and 1 below rely on. The size check is fatal because those indexes would otherwise
    // be out of range.
    cert::CertificateContextImpl impl(makeInfo({leaf.der, ecLeaf.der}, kHost));
    ASSERT_EQ(impl.certificates().size(), 2u);

    const auto& rsa = impl.certificates()[0];
    EXPECT_EQ(rsa.issuedTo, "/CN=server.server.test");
    EXPECT_EQ(rsa.issuedBy, "/CN=Corlith Test Intermediate/O=Corlith Tests");
    EXPECT_EQ(rsa.sha256, factory.fingerprint("server"));
    EXPECT_EQ(rsa.sha1, factory.fingerprint("server", "-sha1"));
    EXPECT_EQ(rsa.publicKey.keyType, 6);
    EXPECT_EQ(rsa.publicKey.bits, 2048);
    // An RSA key is pinned in its PKCS#1 form.
    factory.openssl({"x509", "-in", leaf.pemPath, "-noout", "-pubkey", "-out", "server-pub.pem"});
    // The first command wrote the key in its general public-key wrapper. This one unwraps it to
    // the bare RSA modulus and exponent, the bytes that keyHex must equal.
    factory.openssl({"rsa", "-pubin", "-in", "server-pub.pem", "-RSAPublicKey_out", "-outform", "DER", "-out",
                     "server-pub-pkcs1.der"});
    EXPECT_EQ(rsa.publicKey.keyHex, fileBytesHex(factory.folder() + "/server-pub-pkcs1.der"));

    // An elliptic-curve key is pinned as its uncompressed point, the tail of its DER key.
    const auto& ec = impl.certificates()[1];
    EXPECT_EQ(ec.publicKey.keyType, 408);
    EXPECT_EQ(ec.publicKey.bits, 256);
    factory.openssl({"x509", "-in", ecLeaf.pemPath, "-noout", "-pubkey", "-out", "ec-pub.pem"});
    factory.openssl({"pkey", "-pubin", "-in", "ec-pub.pem", "-outform", "DER", "-out", "ec-pub.der"});
    const std::string spki = fileBytesHex(factory.folder() + "/ec-pub.der");
    // An uncompressed 256-bit point is a 04 byte and two 32-byte coordinates: 65 bytes, or 130 hex
    // digits. The DER key ends with the point, so its last 130 digits are compared.
    ASSERT_EQ(ec.publicKey.keyHex.size(), 130u);
    EXPECT_EQ(ec.publicKey.keyHex, spki.substr(spki.size() - 130));
    EXPECT_EQ(ec.publicKey.keyHex.substr(0, 2), "04");
}

TEST_F(CertificateContextTest, KeyUsagesMapToTheirBits) {
    struct Case {
        const char* name;
        std::string keyUsage;
        std::string extendedKeyUsage;
        uint64_t expectedKeyUsage;
        uint64_t expectedExtended;
        bool noExtended;
        bool anyExtended;
    };
    // The first row lists the usages in bit order, lowest first, so nine key usages fill 0x1ff and
    // ten extended ones 0x3ff. keyEncipherment is third (0x4) and decipherOnly ninth (0x100),
    // giving 0x104; clientAuth (0x2) and timeStamping (0x80) give 0x82. The custom identifier
    // 1.2.3.4.5 sets no bit, and anyExtendedKeyUsage sets its own flag instead of a bit.
    // noExtendedKeyUsage is true only where the extension is absent, not where its bits are zero.
    const Case cases[] = {
        {"every-usage",
         "digitalSignature, nonRepudiation, keyEncipherment, dataEncipherment, keyAgreement, keyCertSign, cRLSign, "
         "encipherOnly, decipherOnly",
         "serverAuth, clientAuth, codeSigning, emailProtection, ipsecEndSystem, ipsecTunnel, ipsecUser, timeStamping, "
         "OCSPSigning, DVCS",
         0x1ff, 0x3ff, false, false},
        {"encipher-decipher", "keyEncipherment, decipherOnly", "clientAuth, timeStamping", 0x104, 0x82, false, false},
        {"crl-encipher-any", "cRLSign, encipherOnly", "1.2.3.4.5, anyExtendedKeyUsage", 0xc0, 0, false, true},
        {"non-repudiation", "nonRepudiation", "", 0x2, 0, true, false},
        {"ocsp-only", "", "OCSPSigning", 0, 0x100, false, false},
    };
    for (const auto& c : cases) {
        const auto& leaf = mPki.leaf(c.name, extensions(c.keyUsage, c.extendedKeyUsage), KeyType::ec());
        cert::CertificateContextImpl impl(makeInfo({leaf.der}, kHost));
        ASSERT_EQ(impl.certificates().size(), 1u) << c.name;
        const auto& usage = impl.certificates()[0].usage;
        EXPECT_EQ(usage.keyUsage, c.expectedKeyUsage) << c.name;
        EXPECT_EQ(usage.extendedKeyUsage, c.expectedExtended) << c.name;
        EXPECT_EQ(usage.noExtendedKeyUsage, c.noExtended) << c.name;
        EXPECT_EQ(usage.anyExtendedKeyUsage, c.anyExtended) << c.name;
    }
}

TEST_F(CertificateContextTest, LeafFitForServersWithAndWithoutFips) {
    struct Case {
        const char* name;
        std::string extensions;
        KeyType key;
        bool fit;
        bool fitUnderFips;
    };
    // A fit leaf allows digitalSignature or keyEncipherment, and its extended usage is absent,
    // serverAuth or any. keyAgreement alone is not enough, and neither is serverAuth without key
    // usage. FIPS changes one row, the 1024-bit RSA key; the elliptic-curve keys pass despite
    // their smaller bit count.
    const Case cases[] = {
        {"server", testing_certs::serverExtensions("server.server.test"), KeyType::rsa(2048), true, true},
        {"no-key-usage", extensions("", "serverAuth"), KeyType::ec(), false, false},
        {"signature-no-eku", extensions("digitalSignature", ""), KeyType::rsa(2048), true, true},
        {"signature-no-eku-ec", extensions("digitalSignature", ""), KeyType::ec(), true, true},
        {"signature-no-eku-rsa1024", extensions("digitalSignature", ""), KeyType::rsa(1024), true, false},
        {"encipherment-server", extensions("keyEncipherment", "serverAuth"), KeyType::ec(), true, true},
        {"client-only", extensions("digitalSignature", "clientAuth"), KeyType::ec(), false, false},
        {"any-eku", extensions("digitalSignature", "anyExtendedKeyUsage"), KeyType::ec(), true, true},
        {"agreement-server", extensions("keyAgreement", "serverAuth"), KeyType::ec(), false, false},
    };
    for (const auto& c : cases) {
        const auto& leaf = mPki.leaf(c.name, c.extensions, c.key);
        for (bool fips : {false, true}) {
            // Set before the context is built, so that building and judging both happen under the
            // same FIPS setting.
            corlith::FipsUtils::TestAPI::overrideFipsValue(true, fips);
            cert::CertificateContext context(makeInfo(mPki.chain(leaf), kHost));
            const bool expected = fips ? c.fitUnderFips : c.fit;
            EXPECT_EQ(context.checkLeafCertificate(), expected) << c.name << (fips ? " under FIPS" : "");
            // Asked after the check, the accessor must report the same verdict.
            EXPECT_EQ(context.isLeafCertificateValid(), expected) << c.name << (fips ? " under FIPS" : "");
        }
    }
}

TEST_F(CertificateContextTest, FedRampSwitchInTheUserDefaultsDemandsLargeKeys) {
    testing_support::TestHome home;
    // With the FIPS value off, the refusal at the end can come only from the user defaults.
    corlith::FipsUtils::TestAPI::overrideFipsValue(false, false);
    const auto& small = mPki.leaf("signature-no-eku-rsa1024", extensions("digitalSignature", ""), KeyType::rsa(1024));
    ASSERT_FALSE(platform::UserDefaults::filePath().empty());
    // The baseline: the same certificate passes before the file is written, so the file is the one
    // thing that changes.
    EXPECT_TRUE(cert::CertificateContext(makeInfo(mPki.chain(small), kHost)).checkLeafCertificate());

    std::filesystem::create_directories(std::filesystem::path(platform::UserDefaults::filePath()).parent_path());
    // The stream is a temporary, so it is flushed and closed at the end of this statement. A named
    // stream could still hold the text in its buffer when the next context reads the defaults.
    std::ofstream(platform::UserDefaults::filePath())
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\"><dict><key>FedRampEnabled</key><true/></dict></plist>\n";
    // A new context must see the switch, so the answer read for the first one may not be kept.
    EXPECT_FALSE(cert::CertificateContext(makeInfo(mPki.chain(small), kHost)).checkLeafCertificate());
}

TEST_F(CertificateContextTest, NullRecordGivesAnEmptyContext) {
    std::vector<std::string> reports;
    // The replacement handler records reports instead of acting on them. It refers to the local
    // reports vector, so the saved handler has to be put back before this test returns.
    auto saved = corlith::overrideable::g_corlithAssertFunc;
    corlith::overrideable::g_corlithAssertFunc = [&](const std::string&, int, const std::string&,
                                                     const std::string& expression, const std::string& message) {
        reports.push_back(expression + " | " + message);
    };
    // With no record the error code is -1, which the report prints as 64-bit hex: sixteen f
    // digits. The chain is null, not an empty object.
    const std::string expected =
        "{\"Chain:\":null,\"ErrorCode\":\"ffffffffffffffff\",\"IsBlackListed\":\"false\","
        "\"IsCertChainVerified\":\"false\",\"IsCertificateValid\":\"false\",\"IsKnownRoot\":\"false\","
        "\"IsLeafCertificateValid\":\"false\",\"IsPinned\":\"false\"}";

    // The typed null pointers choose the constructor, one for each record type; a bare nullptr
    // would fit both. Two contexts with two reports each make the four expected below.
    cert::CertificateContext plain(std::shared_ptr<network::certificate_info>{});
    cert::CertificateContext ex(std::shared_ptr<cert::CertificateInfoEx>{});
    corlith::overrideable::g_corlithAssertFunc = saved;

    for (const auto* context : {&plain, &ex}) {
        EXPECT_EQ(context->toString(), expected);
        EXPECT_FALSE(context->wasCertificateChainImported());
        EXPECT_EQ(context->getUrl(), "");
        EXPECT_EQ(context->getCertificateError(), -1);
        EXPECT_TRUE(context->getCertificateSHA256().empty());
    }
    // The context and its chain parser each report the missing record.
    EXPECT_EQ(reports, std::vector<std::string>(4, "certificateInfo != nullptr | certificateInfo is null"));
}

TEST_F(CertificateContextTest, ReportIsByteExact) {
    auto& factory = mPki.factory();
    const auto& leaf = mPki.serverLeaf();
    const auto& intermediate = mPki.intermediate();
    // Not pinned, and the test root is not a known root: accepted as a man-in-the-middle chain.
    auto context = cert::CertificateUtils::verifyCertificateChain(makeInfo({leaf.der, intermediate.der}, kHost));
    // Keys stand in alphabetical order, truth values are quoted text and no blanks separate the
    // parts. The certificates keep the order of the record, with the leaf as 0.
    const std::string expected =
        "{\"Chain:\":{"
        "\"Certificate: 0\":{\"issuedBy\":\"/CN=Corlith Test Intermediate/O=Corlith Tests\","
        "\"issuedTo\":\"/CN=server.server.test\",\"sha1\":\"" +
        factory.fingerprint("server", "-sha1") + "\",\"sha256\":\"" + factory.fingerprint("server") +
        "\"},"
        "\"Certificate: 1\":{\"issuedBy\":\"/CN=Corlith Test Root/O=Corlith Tests\","
        "\"issuedTo\":\"/CN=Corlith Test Intermediate/O=Corlith Tests\",\"sha1\":\"" +
        factory.fingerprint("intermediate", "-sha1") + "\",\"sha256\":\"" + factory.fingerprint("intermediate") +
        "\"}},"
        "\"ErrorCode\":\"0\",\"IsBlackListed\":\"false\",\"IsCertChainVerified\":\"true\","
        "\"IsCertificateValid\":\"true\",\"IsKnownRoot\":\"false\",\"IsLeafCertificateValid\":\"true\","
        "\"IsPinned\":\"false\"}";
    EXPECT_EQ(context->toString(), expected);
}

TEST_F(CertificateContextTest, ChainMembersAreOrderedAsText) {
    const auto& leaf = mPki.serverLeaf();
    // Eleven certificates are the fewest that reach a two-digit position, where text order and
    // number order part: "10" sorts before "2". Only the last one is the leaf, so its name marks
    // where position 10 lands.
    std::vector<Der> chain(11, mPki.root().der);
    chain[10] = leaf.der;
    const std::string report = cert::CertificateContext(makeInfo(chain, kHost)).toString();

    std::vector<size_t> positions;
    for (const char* position : {"0", "1", "10", "2", "3", "4", "5", "6", "7", "8", "9"}) {
        // The closing quote in the pattern keeps the search for 1 from finding 10.
        positions.push_back(report.find(std::string("\"Certificate: ") + position + "\""));
        ASSERT_NE(positions.back(), std::string::npos) << position;
    }
    EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << report;
    // The leaf, at position 10, sits between the members for positions 1 and 2.
    const size_t leafAt = report.find("/CN=server.server.test");
    EXPECT_GT(leafAt, report.find("\"Certificate: 10\""));
    EXPECT_LT(leafAt, report.find("\"Certificate: 2\""));
}

TEST_F(CertificateContextTest, UndecodableCertificateIsSkippedAndReported) {
    const auto& leaf = mPki.serverLeaf();
    const auto& root = mPki.root();
    // The damaged certificate sits in the middle, so the test also shows that parsing goes on
    // after a failure. The two good ones remain usable, yet the chain does not count as imported.
    auto context = cert::CertificateContext(
        makeInfo({leaf.der, testing_certs::damaged(mPki.intermediate().der), root.der}, kHost));

    EXPECT_FALSE(context.wasCertificateChainImported());
    EXPECT_EQ(context.getCertificateSHA256(),
              (std::vector<std::string>{mPki.factory().fingerprint("server"), mPki.factory().fingerprint("root")}));
    // Positions count parsed certificates only.
    const std::string report = context.toString();
    // The root was third in the record but is reported as 1, because the skipped certificate
    // leaves no gap.
    EXPECT_NE(report.find("\"Certificate: 1\":{\"issuedBy\":\"/CN=Corlith Test Root"), std::string::npos) << report;
    EXPECT_EQ(report.find("\"Certificate: 2\""), std::string::npos);
    const auto warnings = logged("Unable to create the certificate in chain: ");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("error:"), std::string::npos) << warnings[0];

    // Each certificate that decodes comes back as the PEM block OpenSSL writes.
    EXPECT_EQ(context.generatePEMFromCertificateChain(), (std::vector<std::string>{leaf.pem, root.pem}));
}

TEST_F(CertificateContextTest, EmptyChainIsReportedOnlyForTheTransportRecord) {
    // Both records hold the same data, though their error code and flag come in opposite order.
    // Neither chain counts as imported, but the single expected log line shows that the
    // CertificateInfoEx context stays silent.
    cert::CertificateContext plain(makeInfo({}, "empty.test", true, 7));
    cert::CertificateContext ex(
        std::make_shared<cert::CertificateInfoEx>(cert::CertificateInfoEx::Chain{}, "empty.test", 7, true));
    EXPECT_FALSE(plain.wasCertificateChainImported());
    EXPECT_FALSE(ex.wasCertificateChainImported());
    EXPECT_EQ(logged("Failed to fetch cert chain for host: "),
              std::vector<std::string>{"Failed to fetch cert chain for host: empty.test, error code: 7"});
}

TEST_F(CertificateContextTest, ErrorCodeKeepsAllBitsInTheReportAndTheLowOnesInTheAccessor) {
    struct Case {
        int64_t error;
        int32_t accessor;
        const char* reported;
    };
    // The accessor returns the low 32 bits of a 64-bit code: 2^32 + 5 is 0x100000005 in the report
    // but 5 through the accessor. The shift starts from int64_t because shifting a 32-bit 1 by 32
    // places is undefined.
    const Case cases[] = {
        {0, 0, "\"ErrorCode\":\"0\""},
        {-1, -1, "\"ErrorCode\":\"ffffffffffffffff\""},
        {(int64_t{1} << 32) + 5, 5, "\"ErrorCode\":\"100000005\""},
        {0x7fffffff, 0x7fffffff, "\"ErrorCode\":\"7fffffff\""},
    };
    for (const auto& c : cases) {
        cert::CertificateContext context(makeInfo({mPki.root().der}, kHost, true, c.error));
        EXPECT_EQ(context.getCertificateError(), c.accessor) << c.error;
        EXPECT_NE(context.toString().find(c.reported), std::string::npos) << c.error;
    }
}

TEST_F(CertificateContextTest, KnownRootIsFoundAtAnyPosition) {
    const auto chain = mPki.chain(mPki.serverLeaf());
    EXPECT_FALSE(cert::CertificateContext(makeInfo(chain, kHost)).doesCertificateHaveKnownRoot());
    // The chain runs leaf, intermediate, root, so this marks its middle member. The check above
    // must come first, as it shows that no member was known beforehand.
    cert::PinningTablesTestAPI::addKnownRoot(mPki.factory().fingerprint("intermediate"));
    cert::CertificateContext context(makeInfo(chain, kHost));
    EXPECT_TRUE(context.doesCertificateHaveKnownRoot());
    // A known root does not by itself make the chain valid.
    EXPECT_FALSE(context.isCertificateChainValid());
}

TEST_F(CertificateContextTest, BlockListedDomainsNeedAHost) {
    // One entry and one chain serve both contexts, so the host alone makes the difference: a
    // record without a host is not reported as block-listed.
    cert::addDomainToBlockList("");
    const auto chain = mPki.chain(mPki.serverLeaf());
    EXPECT_FALSE(cert::CertificateContext(makeInfo(chain, "")).isCertificateBlockListed());
    EXPECT_TRUE(cert::CertificateContext(makeInfo(chain, kHost)).isCertificateBlockListed());
}

TEST_F(CertificateContextTest, ChainsAreJudgedOnManyThreadsAtOnce) {
    auto& factory = mPki.factory();
    const auto& ecLeaf = mPki.leaf("ec-key", testing_certs::serverExtensions("ec-key.server.test"), KeyType::ec());
    const std::vector<std::vector<Der>> chains = {mPki.chain(mPki.serverLeaf()), mPki.chain(ecLeaf)};
    const std::vector<std::vector<std::string>> expected = {
        {factory.fingerprint("server"), factory.fingerprint("intermediate"), factory.fingerprint("root")},
        {factory.fingerprint("ec-key"), factory.fingerprint("intermediate"), factory.fingerprint("root")}};
    // Starts the threads with no cached details, so their first rounds have to parse the same
    // certificates at the same time.
    cert::CertificateContextImpl::clearDetailsCache();

    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        // Takes t by value because the loop goes on changing it while the thread runs. The other
        // locals are used by reference, which holds because the threads are joined before they go
        // out of scope.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                // With two chains, neighbouring threads start on different ones and each thread
                // switches every round, so details mixed up between chains would show as wrong
                // fingerprints.
                const size_t which = static_cast<size_t>(t + i) % chains.size();
                // Thread 0 clears the cache in rounds 0, 10, 20 and 30 while the others may be
                // reading it; a context must keep correct details even then.
                if (t == 0 && i % 10 == 0) cert::CertificateContextImpl::clearDetailsCache();
                cert::CertificateContext context(makeInfo(chains[which], kHost));
                if (context.getCertificateSHA256() != expected[which] || !context.checkLeafCertificate()) ++mismatches;
            }
        });
    }
    // Joining comes before the count is read, so all 6 * 40 = 240 contexts are included.
    // Destroying a thread that was not joined would end the program.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
