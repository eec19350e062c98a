/*
 * Exercises P-256 key generation, the export of a private scalar and the building of signed
 * certificate requests. Keys come either from the generator or from keyWithScalar, which fixes the
 * scalar so that the exported bytes can be predicted. Requests are verified twice: in process with
 * the public key, then by the openssl command line on the PEM text written to disk. Empty keys and
 * requests must lead to empty results.
 */
#include "OpenSSLHelpers/KeyAndRequestHelpers.h"

#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include "tests/corlith-client-framework/OpenSSLHelpers/support/TestCertificates.h"

namespace {

// A P-256 key whose private scalar is exactly `scalar` (big-endian).
cert::ECKeyPtr keyWithScalar(const cert::DerBytes& scalar) {
    // A BIGNUM holds a value and not a width, so leading zero bytes of the scalar are lost here;
    // the export has to put them back.
    std::unique_ptr<BIGNUM, decltype(&BN_free)> priv(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr),
                                                     &BN_free);
    std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> builder(OSSL_PARAM_BLD_new(), &OSSL_PARAM_BLD_free);
    OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    // The builder refers to the number without copying it until OSSL_PARAM_BLD_to_param runs, so
    // priv must stay alive up to that call.
    OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get());
    std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(builder.get()),
                                                                   &OSSL_PARAM_free);
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
        EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), &EVP_PKEY_CTX_free);
    EVP_PKEY* key = nullptr;
    // A failure gives an empty pointer, which callers must assert on before they use the key.
    if (EVP_PKEY_fromdata_init(context.get()) != 1 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1) {
        return cert::makeECKeyPtr();
    }
    return cert::makeECKeyPtr(key);
}

TEST(KeyAndRequestHelpersTest, GeneratesP256KeyPairs) {
    auto key = cert::generatePrime256ECKey();
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_base_id(key.get()), EVP_PKEY_EC);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 256);
    char group[64] = {};
    ASSERT_EQ(EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof(group), nullptr), 1);
    EXPECT_STREQ(group, "prime256v1");
    // 256 bits are 32 bytes, whatever the value. About one random key in 256 starts with a zero
    // byte, so an export without padding would fail here now and then; the next test makes that
    // case certain.
    EXPECT_EQ(cert::getECPrivateDer(key).size(), 32u);
}

TEST(KeyAndRequestHelpersTest, PrivateScalarKeepsItsLeadingZeros) {
    struct Case {
        const char* name;
        cert::DerBytes scalar;
    };
    cert::DerBytes oneLeadingZero(32, 0x5a);
    oneLeadingZero[0] = 0x00;
    cert::DerBytes manyLeadingZeros(32, 0x00);
    // The scalar is now the number 7, which needs one byte as a BIGNUM; the other 31 bytes of the
    // expected result are padding.
    manyLeadingZeros[31] = 0x07;
    const Case cases[] = {
        {"full width", cert::DerBytes(32, 0x6b)},
        {"one leading zero byte", oneLeadingZero},
        {"31 leading zero bytes", manyLeadingZeros},
    };
    for (const auto& c : cases) {
        auto key = keyWithScalar(c.scalar);
        ASSERT_TRUE(key) << c.name;
        EXPECT_EQ(cert::getECPrivateDer(key), c.scalar) << c.name;
    }
}

TEST(KeyAndRequestHelpersTest, PrivateScalarIsEmptyForOtherKeys) {
    EXPECT_TRUE(cert::getECPrivateDer(cert::makeECKeyPtr()).empty());
    auto& pki = testing_certs::TestPki::instance();
    // A certificate carries just the public half, so this key has the right type but no scalar to
    // export.
    auto publicOnly = cert::getPubKey(cert::getX509FromPEM(pki.root().pem));
    EXPECT_TRUE(cert::getECPrivateDer(publicOnly).empty());
    // The intermediate has an RSA key, which covers the wrong key type.
    auto rsa = cert::getPubKey(cert::getX509FromPEM(pki.intermediate().pem));
    EXPECT_TRUE(cert::getECPrivateDer(rsa).empty());
}

TEST(KeyAndRequestHelpersTest, SignedRequestsPassTheCommandLineCheck) {
    auto& factory = testing_certs::TestPki::instance().factory();
    struct Case {
        const char* name;
        std::string commonName;
        std::string subjectLine;
    };
    const Case cases[] = {
        {"with a common name", "device-0042", "subject=CN = device-0042"},
        {"with an empty common name", "", "subject="},
    };
    for (const auto& c : cases) {
        auto key = cert::generatePrime256ECKey();
        ASSERT_TRUE(key);
        auto publicKey = cert::makeEVPKeyPtr(key.get());
        // Both smart pointers now own the same EVP_PKEY, and each will free it. The extra
        // reference pays for the second free, and keeps the key usable for verification after the
        // first pointer is moved into getX509Req.
        EVP_PKEY_up_ref(publicKey.get());

        auto request = cert::getX509Req(std::move(key), c.commonName);
        ASSERT_TRUE(request) << c.name;
        EXPECT_EQ(X509_REQ_get_version(request.get()), 3) << c.name;
        EXPECT_EQ(X509_REQ_verify(request.get(), publicKey.get()), 1) << c.name;

        const std::string pem = cert::getPEMFromX509Req(request);
        // Searching backwards from position 0 can match at the very start alone, so this tests
        // that the text begins with the marker.
        EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u) << c.name;
        EXPECT_NE(pem.find("-----END CERTIFICATE REQUEST-----\n"), std::string::npos) << c.name;

        // The command line checks the signature itself and fails when it does not hold.
        const std::string path =
            factory.write(std::string("request-") + (c.commonName.empty() ? "blank" : "cn") + ".csr", pem);
        const std::string out = factory.openssl({"req", "-in", path, "-noout", "-verify", "-subject"});
        // The added newline ties the match to the end of the line. Without it, "subject=" from the
        // empty-name case would match any subject at all.
        EXPECT_NE(out.find(c.subjectLine + "\n"), std::string::npos) << c.name << ": " << out;
    }
}

TEST(KeyAndRequestHelpersTest, NoRequestWithoutAKey) {
    // An empty key gives an empty request, and an empty request gives empty text, so a failed step
    // can be passed along without a crash.
    EXPECT_FALSE(cert::getX509Req(cert::makeECKeyPtr(), "device"));
    EXPECT_EQ(cert::getPEMFromX509Req(cert::makeX509ReqPtr()), "");
}

}  // namespace
