/*
 * Checks what the certificate parser reports against two sources: names and algorithms written out
 * in a table, and validity times that the openssl command line prints for the same certificate.
 * The certificates come from the shared TestPki, whose factory also runs the command. Further
 * tests pin the answers for input that holds no certificate and for an algorithm without a
 * registered name.
 */
#include "OpenSSLHelpers/CertificateParser.h"

#include <gtest/gtest.h>

#include "tests/corlith-client-framework/OpenSSLHelpers/support/TestCertificates.h"

using testing_certs::TestPki;

namespace {

// "notBefore=Dec 13 05:28:06 2026 GMT" -> the part after "=".
std::string commandLineValue(TestPki& pki, const std::string& name, const std::string& option) {
    std::string text = pki.factory().openssl({"x509", "-in", pki.factory().get(name).pemPath, "-noout", option});
    // If the output has no "=", find returns npos, npos + 1 wraps to 0, and the whole text is
    // kept, so the comparison fails showing what the command printed.
    text = text.substr(text.find('=') + 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

TEST(CertificateParserTest, ReadsNamesTimesAndAlgorithms) {
    auto& pki = TestPki::instance();
    struct Case {
        const char* name;
        const testing_certs::TestCertificate& certificate;
        const char* subject;
        const char* issuer;
        const char* signature;
        const char* publicKey;
    };
    // The names double as factory keys: commandLineValue looks up the PEM file by them, so they
    // must match the names the certificates were made under.
    const Case cases[] = {
        {"root", pki.root(), "/CN=Corlith Test Root/O=Corlith Tests", "/CN=Corlith Test Root/O=Corlith Tests",
         "ecdsa-with-SHA256", "id-ecPublicKey"},
        {"intermediate", pki.intermediate(), "/CN=Corlith Test Intermediate/O=Corlith Tests",
         "/CN=Corlith Test Root/O=Corlith Tests", "ecdsa-with-SHA256", "rsaEncryption"},
        {"server", pki.serverLeaf(), "/CN=server.server.test", "/CN=Corlith Test Intermediate/O=Corlith Tests",
         "sha256WithRSAEncryption", "rsaEncryption"},
    };
    for (const auto& c : cases) {
        cert::CertificateParser parser(c.certificate.der);
        ASSERT_TRUE(parser.hasCertificate()) << c.name;
        EXPECT_EQ(parser.getSubject(), c.subject) << c.name;
        EXPECT_EQ(parser.getCertificateIssuer(), c.issuer) << c.name;
        EXPECT_EQ(parser.getSignatureAlg(), c.signature) << c.name;
        EXPECT_EQ(parser.getPublicKeyAlg(), c.publicKey) << c.name;
        EXPECT_EQ(parser.getValidateFrom(), commandLineValue(pki, c.name, "-startdate")) << c.name;
        EXPECT_EQ(parser.getValidateTo(), commandLineValue(pki, c.name, "-enddate")) << c.name;
    }
}

TEST(CertificateParserTest, AnswersEmptyWithoutACertificate) {
    // The second input announces three content bytes (0x03) but carries two, so decoding fails; it
    // must answer just like no bytes at all.
    for (const cert::DerBytes& der : {cert::DerBytes{}, cert::DerBytes{0x30, 0x03, 0x01, 0x02}}) {
        cert::CertificateParser parser(der);
        EXPECT_FALSE(parser.hasCertificate());
        EXPECT_EQ(parser.getSubject(), "");
        EXPECT_EQ(parser.getCertificateIssuer(), "");
        EXPECT_EQ(parser.getValidateFrom(), "");
        EXPECT_EQ(parser.getValidateTo(), "");
        EXPECT_EQ(parser.getSignatureAlg(), "");
        EXPECT_EQ(parser.getPublicKeyAlg(), "");
    }
}

TEST(CertificateParserTest, UnknownAlgorithmIsWrittenAsItsNumber) {
    std::unique_ptr<X509_ALGOR, decltype(&X509_ALGOR_free)> algorithm(X509_ALGOR_new(), &X509_ALGOR_free);
    // The algorithm takes ownership of the new object, so it is not freed separately. The 1 makes
    // OBJ_txt2obj accept dotted numbers alone, and V_ASN1_UNDEF leaves the parameters absent.
    X509_ALGOR_set0(algorithm.get(), OBJ_txt2obj("1.3.6.1.4.1.55555.1", 1), V_ASN1_UNDEF, nullptr);
    EXPECT_EQ(cert::CertificateParser::toString(algorithm.get()), "1.3.6.1.4.1.55555.1");
    EXPECT_EQ(cert::CertificateParser::toString(static_cast<const X509_ALGOR*>(nullptr)), "");
}

}  // namespace
