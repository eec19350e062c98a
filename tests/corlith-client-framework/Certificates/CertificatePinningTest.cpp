/*
 * Checks the lookups behind certificate pinning one table at a time, without verifying a chain.
 * Tests fill the tables through setters and then ask about single hosts, keys or fingerprints,
 * mostly from lists of cases where a new rule is a new row. The tables are shared, so the tests
 * count on starting without entries from an earlier one. The last two tests need no fixture: one
 * runs the table generator as a separate process on good and bad input, the other checks that
 * masked text can be read back.
 */
#include "Certificates/CertificatePinning.h"

#include <gtest/gtest.h>

#include <set>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "Certificates/TableMasking.h"
#include "OpenSSLHelpers/X509Helpers.h"
#include "tests/corlith-client-framework/Certificates/support/CertificateTestFixture.h"

using testing_certs::CertificateTest;

namespace {

class CertificatePinningTest : public CertificateTest {};

// Both the known-root test and the generator test read this file, so they need a machine that
// keeps its trust store at this path.
const char* const kTrustStore = "/etc/ssl/certs/ca-certificates.crt";

// Being a set, it counts a certificate listed twice once. A file that cannot be opened gives an
// empty set, which the caller has to check for.
std::set<std::string> trustStoreFingerprints() {
    std::set<std::string> fingerprints;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(kTrustStore, "r"), &BIO_free);
    if (!bio) return fingerprints;
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        fingerprints.insert(cert::getCertificateSHA256(cert::makeX509Ptr(certificate)));
    }
    // The loop ends when no further PEM block is found, and OpenSSL records that as an error, so
    // the queue is cleared here.
    ERR_clear_error();
    return fingerprints;
}

// An entry covers its own host and those below it, with the match starting at a dot:
// "badexample.com" ends in "example.com" but is refused because a "d" stands before it.
TEST_F(CertificatePinningTest, AllowListedDomainsMatchWholeLabels) {
    cert::PinningTablesTestAPI::setAllowListedDomains({"example.com", ".dotted.org"});
    struct Case {
        const char* host;
        bool allowed;
    };
    // One trailing dot is ignored, so "Example.Com." matches, while "example.com.." keeps a dot
    // and does not.
    const Case cases[] = {
        {"example.com", true},
        {"api.example.com", true},
        {"a.b.example.com", true},
        {"dotted.org", true},
        {"www.dotted.org", true},
        {"example.com.attacker.net", false},
        {"badexample.com", false},
        {"example.co", false},
        {"e", false},
        {"com", false},
        {"", false},
        {"EXAMPLE.COM.attacker.net", false},
        // Host names are case-insensitive and may be written fully qualified.
        {"API.EXAMPLE.COM", true},
        {"api.example.com.", true},
        {"Example.Com.", true},
        {"example.com..", false},
        {".", false},
    };
    for (const auto& c : cases) EXPECT_EQ(cert::validateCertificateDomain(c.host), c.allowed) << c.host;

    // An empty entry allows nothing (it used to allow every host).
    cert::PinningTablesTestAPI::setAllowListedDomains({""});
    EXPECT_FALSE(cert::validateCertificateDomain("anything.test"));
}

// Keys and domains are two lists, not pairs by position: "aa01" pins under the second domain and
// "bb02" under the first. Hosts compare without regard to case, but keys must match exactly, so
// "AA01" is refused.
TEST_F(CertificatePinningTest, PairedKeysPinOnlyBelowTheirDomains) {
    cert::PinningTablesTestAPI::setPairedKeys({"aa01", "bb02"}, {"corp.example", "other.test"});
    struct Case {
        const char* key;
        const char* host;
        bool pinned;
    };
    const Case cases[] = {
        {"aa01", "corp.example", true},
        {"bb02", "api.corp.example", true},
        {"aa01", "x.other.test", true},
        {"aa01", "evilcorp.example", false},
        {"aa01", "corp.example.evil.test", false},
        {"cc03", "corp.example", false},
        {"AA01", "corp.example", false},
        {"", "corp.example", false},
        {"aa01", "", false},
        {"aa01", "API.Corp.Example.", true},
        {"aa01", "corp.example.evil.test.", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cert::validateCertificate(c.key, c.host), c.pinned) << c.key << " " << c.host;
    }
    // The paired keys are not pinned on their own.
    EXPECT_FALSE(cert::validateCertificate("aa01"));
}

TEST_F(CertificatePinningTest, PinnedKeyListIsReplacedWhole) {
    cert::setPublicKeyList({"0a0b", "0c0d"});
    EXPECT_TRUE(cert::validateCertificate("0c0d"));
    EXPECT_FALSE(cert::validateCertificate("0C0D"));
    EXPECT_FALSE(cert::validateCertificate(""));

    // Passing the list to its own setter must keep its entries. A setter that cleared the list
    // before reading its argument would lose both.
    cert::setPublicKeyList(cert::overrideable::publicKeyList);
    EXPECT_EQ(cert::overrideable::publicKeyList, (std::vector<std::string>{"0a0b", "0c0d"}));

    // With no pinned key left only a paired key can pin a chain.
    cert::setPublicKeyList({});
    cert::PinningTablesTestAPI::setPairedKeys({"0a0b"}, {"server.test"});
    EXPECT_FALSE(cert::validateCertificate("0a0b"));
    EXPECT_TRUE(cert::validateCertificate("0a0b", "server.test"));
}

// Unlike the allow list, this is a plain substring search for the entry within the host.
// "bad.test.elsewhere.example" is therefore blocked, while "blocked-domain.test" is not, being
// only a part of a longer entry.
TEST_F(CertificatePinningTest, BlockListedDomainsMatchAnywhereInTheHost) {
    EXPECT_FALSE(cert::validateDomainIsBlockList("bad.test"));
    cert::addDomainToBlockList("bad.test");
    cert::addDomainToBlockList("a-very-long-blocked-domain.test");
    struct Case {
        const char* host;
        bool blocked;
    };
    const Case cases[] = {
        {"bad.test", true},   {"www.bad.test", true},         {"bad.test.elsewhere.example", true},
        {"good.test", false}, {"blocked-domain.test", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(cert::validateDomainIsBlockList(c.host), c.blocked) << c.host;

    // An empty entry occurs in any non-empty host, so from here on "good.test" is blocked too.
    // Entries are only added, which is why this step comes last.
    cert::addDomainToBlockList("");
    EXPECT_TRUE(cert::validateDomainIsBlockList("good.test"));
    EXPECT_FALSE(cert::validateDomainIsBlockList(""));
}

TEST_F(CertificatePinningTest, KnownRootsAreTheMachinesTrustStore) {
    const auto fingerprints = trustStoreFingerprints();
    ASSERT_FALSE(fingerprints.empty());
    // Equal counts together with each fingerprint being found mean that the two sets are the same,
    // with no extra root in the table.
    EXPECT_EQ(cert::PinningTablesTestAPI::knownRootCount(), fingerprints.size());
    for (const auto& fingerprint : fingerprints) {
        EXPECT_TRUE(cert::doesCertificateHaveKnownRoot(fingerprint)) << fingerprint;
    }
    // Called for its effect, so that the test root exists before its fingerprint is asked for.
    mPki.root();
    EXPECT_FALSE(cert::doesCertificateHaveKnownRoot(mPki.factory().fingerprint("root")));
    EXPECT_FALSE(cert::doesCertificateHaveKnownRoot(""));
}

TEST_F(CertificatePinningTest, BlockListedCertificatesMatchWholeFingerprints) {
    // A SHA-256 fingerprint is 32 bytes, so 64 hex digits. Dropping one digit or changing the case
    // must already miss.
    const std::string sha = std::string(64, 'a');
    cert::PinningTablesTestAPI::setBlockListedCertificates({sha});
    EXPECT_TRUE(cert::isCertificateInBlockList(sha));
    EXPECT_FALSE(cert::isCertificateInBlockList(sha.substr(1)));
    EXPECT_FALSE(cert::isCertificateInBlockList(std::string(64, 'A')));
}

TEST(CertificateTablesGeneratorTest, MasksGoodTablesAndStopsOnBadOnes) {
    testing_certs::CertificateFactory folder;
    const std::string generator =
        CORLITH_BINARY_DIR "/corlith-client-framework/Certificates/corlith-gen-certificate-tables";
    const std::string output = folder.folder() + "/tables.cpp";
    const auto generate = [&](const std::string& bundle, const std::string& data) {
        // Removing the previous output first means that a file found afterwards was written by
        // this run.
        std::filesystem::remove(output);
        platform::ProcessOptions options;
        options.arguments = {generator, "--bundle", bundle, "--data", folder.write("tables.txt", data),
                             "--out",   output};
        platform::ProcessRun run;
        // Gives 0 only when the process could be run and also exited successfully; both kinds of
        // failure become 1.
        return !platform::Process::run(options, run) && run.exit.succeeded() ? 0 : 1;
    };
    const std::string key = "30818902818100c0ffee";

    ASSERT_EQ(
        generate(kTrustStore, "# tables\n[pinned-public-keys]\n" + key + "\n[allow-listed-domains]\nhalvo.example\n"),
        0);
    const std::string generated = testing_certs::CertificateFactory::read(output);
    EXPECT_NE(generated.find("[pinned-public-keys]: 1 entries"), std::string::npos);
    EXPECT_NE(generated.find("[allow-listed-domains]: 1 entries"), std::string::npos);
    // Entry counts stay readable in the generated source, but the key and the domain must not
    // appear as plain text. The trust store's fingerprints, in contrast, are expected unmasked.
    EXPECT_EQ(generated.find(key), std::string::npos);
    EXPECT_EQ(generated.find("halvo.example"), std::string::npos);
    EXPECT_NE(generated.find("\"" + *trustStoreFingerprints().begin() + "\""), std::string::npos);

    struct Case {
        const char* name;
        std::string bundle;
        std::string data;
    };
    // Each row breaks a single rule. The last two have no table data at all, so only the trust
    // store can be the reason for refusing them.
    const Case cases[] = {
        {"upper-case key", kTrustStore, "[pinned-public-keys]\n30818902818100C0FFEE\n"},
        {"short fingerprint", kTrustStore, "[block-listed-certificates]\nabcdef\n"},
        {"domain with a wildcard", kTrustStore, "[allow-listed-domains]\n*.example.com\n"},
        {"entry outside a section", kTrustStore, "example.com\n"},
        {"unknown section", kTrustStore, "[trusted-everything]\n"},
        {"missing trust store", folder.folder() + "/none.crt", ""},
        {"trust store without certificates", folder.write("empty.crt", "no certificates\n"), ""},
    };
    for (const auto& c : cases) {
        EXPECT_NE(generate(c.bundle, c.data), 0) << c.name;
        // A refused input must leave no output behind, or a build could go on with an incomplete
        // table.
        EXPECT_FALSE(std::filesystem::exists(output)) << c.name;
    }
}

TEST(TableMaskingTest, MaskingIsItsOwnInverse) {
    const std::vector<std::string> entries = {"example.com", "0a0b0c", "x"};
    const std::string text = cert::joinTableEntries(entries);
    // Masking again with the same number restores the text, so one function serves both
    // directions.
    const std::string masked = cert::maskTableText(text, 1234u);
    EXPECT_NE(masked, text);
    EXPECT_EQ(masked.find("example.com"), std::string::npos);
    EXPECT_EQ(cert::splitTableEntries(cert::maskTableText(masked, 1234u)), entries);
    // Empty text must come back as no entries, not as one empty entry.
    EXPECT_TRUE(cert::splitTableEntries(cert::maskTableText(cert::maskTableText("", 7u), 7u)).empty());
}

}  // namespace
