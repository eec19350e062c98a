#include "Certificates/CertificateDetailsReader.h"

#include <cstdint>
#include <memory>
#include <utility>

#include <openssl/asn1.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "OpenSSLHelpers/CertificateParser.h"
#include "OpenSSLHelpers/X509Helpers.h"

namespace cert {
namespace {

using ObjectStackPtr = std::unique_ptr<EXTENDED_KEY_USAGE, void (*)(EXTENDED_KEY_USAGE*)>;
using ECPointPtr = std::unique_ptr<EC_POINT, decltype(&EC_POINT_free)>;

// The certificate decoder hands the subject key to the key decoders of the library context it
// runs in. This context holds only the null provider, which has no key decoders (and keeps
// OpenSSL from loading its default provider there), so the attempt ends at once and the key
// stays encoded. The certificate itself keeps the default context for digests and the like.
// Made once and never freed: OpenSSL's own clean-up at exit may run before static destructors.
OSSL_LIB_CTX* keylessContext() {
    static OSSL_LIB_CTX* const context = [] {
        OSSL_LIB_CTX* made = OSSL_LIB_CTX_new();
        if (made && !OSSL_PROVIDER_load(made, "null")) {
            OSSL_LIB_CTX_free(made);
            made = nullptr;
        }
        ERR_clear_error();
        return made;
    }();
    return context;
}

// The oldest queued error as OpenSSL words it. The queue is emptied afterwards: the remaining
// entries belong to the same failure and would be misread as the next one's.
std::string takeErrorText() {
    char buffer[256] = {};
    ERR_error_string_n(ERR_get_error(), buffer, sizeof(buffer));
    ERR_clear_error();
    return buffer;
}

X509Ptr decodeInFull(const std::vector<unsigned char>& der) {
    const unsigned char* cursor = der.data();
    return makeX509Ptr(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
}

std::string digestHex(X509* certificate, const EVP_MD* type) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, type, digest, &length) != 1) return {};
    return toLowerHex(digest, length);
}

PublicKeyDetails readBuiltKey(X509* certificate) {
    PublicKeyDetails details;
    EVPKeyPtr key = makeEVPKeyPtr(X509_get_pubkey(certificate));
    if (!key) return details;
    details.keyType = EVP_PKEY_id(key.get());
    details.bits = EVP_PKEY_bits(key.get());
    // For RSA and EC keys the certificate's subjectPublicKey bits are exactly what
    // i2d_PublicKey writes (PKCS#1 RSAPublicKey, the encoded point); re-encoding the key costs
    // about 0.1 ms under OpenSSL 3.0.
    if (details.keyType == EVP_PKEY_RSA || details.keyType == EVP_PKEY_EC) {
        const unsigned char* bits = nullptr;
        int length = 0;
        if (X509_PUBKEY_get0_param(nullptr, &bits, &length, nullptr, X509_get_X509_PUBKEY(certificate)) == 1 &&
            length > 0) {
            details.keyHex = toLowerHex(bits, static_cast<std::size_t>(length));
            return details;
        }
    }
    unsigned char* encoded = nullptr;
    const int length = i2d_PublicKey(key.get(), &encoded);
    if (length > 0) details.keyHex = toLowerHex(encoded, static_cast<std::size_t>(length));
    OPENSSL_free(encoded);
    return details;
}

// An RSA subject key is decoded from its bits alone (the algorithm's parameters play no part), by
// the same PKCS#1 decoder the provider uses; bits that do not decode leave the certificate
// without a usable key, as d2i_X509 does.
PublicKeyDetails readEncodedRsaKey(const unsigned char* bits, int length) {
    PublicKeyDetails details;
    if (length <= 0) return details;
    const unsigned char* cursor = bits;
    EVPKeyPtr key = makeEVPKeyPtr(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &cursor, length));
    if (!key) return details;
    details.keyType = EVP_PKEY_RSA;
    details.bits = EVP_PKEY_get_bits(key.get());
    details.keyHex = toLowerHex(bits, static_cast<std::size_t>(length));
    return details;
}

// The curves whose keys are read without building them; a key on any other curve, or with
// explicit curve parameters, is built the usual way. Each group is made once (making one costs
// more than reading a point) and only read afterwards.
const EC_GROUP* commonCurve(int nid) {
    struct Curves {
        EC_GROUP* p256 = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
        EC_GROUP* p384 = EC_GROUP_new_by_curve_name(NID_secp384r1);
        EC_GROUP* p521 = EC_GROUP_new_by_curve_name(NID_secp521r1);
    };
    static const Curves curves;
    switch (nid) {
        case NID_X9_62_prime256v1: return curves.p256;
        case NID_secp384r1: return curves.p384;
        case NID_secp521r1: return curves.p521;
        default: return nullptr;
    }
}

// An EC subject key names its curve in the algorithm's parameters; its bits are the encoded
// point, which must lie on the curve, as when the provider decodes it.
std::optional<PublicKeyDetails> readEncodedEcKey(const X509_ALGOR* algorithm, const unsigned char* bits, int length) {
    int parameterType = V_ASN1_UNDEF;
    const void* parameter = nullptr;
    X509_ALGOR_get0(nullptr, &parameterType, &parameter, algorithm);
    if (parameterType != V_ASN1_OBJECT) return std::nullopt;
    const EC_GROUP* group = commonCurve(OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(parameter)));
    if (!group) return std::nullopt;

    PublicKeyDetails details;
    ECPointPtr point(EC_POINT_new(group), &EC_POINT_free);
    if (!point) return std::nullopt;
    if (length <= 0 || EC_POINT_oct2point(group, point.get(), bits, static_cast<std::size_t>(length), nullptr) != 1) {
        return details;
    }
    details.keyType = EVP_PKEY_EC;
    details.bits = EC_GROUP_order_bits(group);
    details.keyHex = toLowerHex(bits, static_cast<std::size_t>(length));
    return details;
}

// The key facts of a certificate decoded with its key left encoded; nothing when the key is of a
// kind that has to be built to be judged.
std::optional<PublicKeyDetails> readEncodedKey(X509* certificate) {
    ASN1_OBJECT* algorithmObject = nullptr;
    const unsigned char* bits = nullptr;
    int length = 0;
    X509_ALGOR* algorithm = nullptr;
    X509_PUBKEY* key = X509_get_X509_PUBKEY(certificate);
    if (!key || X509_PUBKEY_get0_param(&algorithmObject, &bits, &length, &algorithm, key) != 1) return std::nullopt;
    // Failed key decodes queue errors that d2i_X509 would have dropped.
    ERR_set_mark();
    std::optional<PublicKeyDetails> details;
    switch (OBJ_obj2nid(algorithmObject)) {
        case NID_rsaEncryption: details = readEncodedRsaKey(bits, length); break;
        case NID_X9_62_id_ecPublicKey: details = readEncodedEcKey(algorithm, bits, length); break;
        default: break;
    }
    ERR_pop_to_mark();
    return details;
}

uint64_t extendedKeyUsageBit(int nid) {
    switch (nid) {
        case NID_server_auth: return static_cast<uint64_t>(ExtendedKeyUsageBit::ServerAuth);
        case NID_client_auth: return static_cast<uint64_t>(ExtendedKeyUsageBit::ClientAuth);
        case NID_code_sign: return static_cast<uint64_t>(ExtendedKeyUsageBit::CodeSigning);
        case NID_email_protect: return static_cast<uint64_t>(ExtendedKeyUsageBit::EmailProtection);
        case NID_ipsecEndSystem: return static_cast<uint64_t>(ExtendedKeyUsageBit::IpsecEndSystem);
        case NID_ipsecTunnel: return static_cast<uint64_t>(ExtendedKeyUsageBit::IpsecTunnel);
        case NID_ipsecUser: return static_cast<uint64_t>(ExtendedKeyUsageBit::IpsecUser);
        case NID_time_stamp: return static_cast<uint64_t>(ExtendedKeyUsageBit::TimeStamping);
        case NID_OCSP_sign: return static_cast<uint64_t>(ExtendedKeyUsageBit::OcspSigning);
        case NID_dvcs: return static_cast<uint64_t>(ExtendedKeyUsageBit::Dvcs);
        default: return 0;
    }
}

// OpenSSL's reading of the extensions does not look at the subject key, beyond telling whether a
// certificate is self-signed, which key usage does not depend on.
KeyUsageDetails readUsage(X509* certificate) {
    KeyUsageDetails usage;
    // Makes OpenSSL read the extensions into the certificate's cached fields.
    X509_check_purpose(certificate, -1, 0);

    const uint32_t openSslBits = X509_get_key_usage(certificate);
    if (openSslBits != UINT32_MAX) {
        // OpenSSL keeps the DER bit string's first byte as its low byte, so RFC bit 0
        // (digitalSignature) is its 0x80; decipherOnly, RFC bit 8, is its 0x8000.
        for (int bit = 0; bit < 8; ++bit) {
            if (openSslBits & (0x80u >> bit)) usage.keyUsage |= uint64_t{1} << bit;
        }
        if (openSslBits & 0x8000u) usage.keyUsage |= uint64_t{1} << 8;
    }

    ObjectStackPtr purposes(
        static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(certificate, NID_ext_key_usage, nullptr, nullptr)),
        [](EXTENDED_KEY_USAGE* stack) { sk_ASN1_OBJECT_pop_free(stack, ASN1_OBJECT_free); });
    const int count = purposes ? sk_ASN1_OBJECT_num(purposes.get()) : 0;
    usage.noExtendedKeyUsage = count < 1;
    for (int i = 0; i < count; ++i) {
        const int nid = OBJ_obj2nid(sk_ASN1_OBJECT_value(purposes.get(), i));
        if (nid == NID_anyExtendedKeyUsage)
            usage.anyExtendedKeyUsage = true;
        else
            usage.extendedKeyUsage |= extendedKeyUsageBit(nid);
    }
    return usage;
}

// Everything but the key.
CertificateDetails readKeylessParts(X509* certificate) {
    CertificateDetails details;
    details.issuedTo = CertificateParser::toString(X509_get_subject_name(certificate));
    details.issuedBy = CertificateParser::toString(X509_get_issuer_name(certificate));
    // Reading the extensions digests the certificate with SHA-1 and keeps the digest, which
    // X509_digest then hands out instead of encoding and digesting the certificate once more.
    details.usage = readUsage(certificate);
    details.sha256 = digestHex(certificate, EVP_sha256());
    details.sha1 = digestHex(certificate, EVP_sha1());
    return details;
}

}  // namespace

X509Ptr CertificateDetailsReader::decodeLeavingKeyEncoded(const std::vector<unsigned char>& der) {
    OSSL_LIB_CTX* context = keylessContext();
    if (der.empty() || !context) return makeX509Ptr();
    const unsigned char* cursor = der.data();
    // d2i_X509 is this very call with the default context. The certificate object itself takes no
    // context from it, only its subject key does.
    return makeX509Ptr(reinterpret_cast<X509*>(
        ASN1_item_d2i_ex(nullptr, &cursor, static_cast<long>(der.size()), ASN1_ITEM_rptr(X509), context, nullptr)));
}

CertificateDetails CertificateDetailsReader::readDecoded(X509* certificate) {
    if (!certificate) return {};
    CertificateDetails details = readKeylessParts(certificate);
    details.publicKey = readBuiltKey(certificate);
    return details;
}

std::optional<CertificateDetails> CertificateDetailsReader::read(const std::vector<unsigned char>& der,
                                                                 Decoding decoding, std::string& errorText) {
    // Stale entries left by other code would otherwise be reported as this failure's cause.
    ERR_clear_error();
    if (decoding == Decoding::Quick) {
        X509Ptr certificate = decodeLeavingKeyEncoded(der);
        if (certificate) {
            if (std::optional<PublicKeyDetails> key = readEncodedKey(certificate.get())) {
                CertificateDetails details = readKeylessParts(certificate.get());
                details.publicKey = std::move(*key);
                return details;
            }
        }
        // A refused certificate is decoded again the usual way, whose error is the one to report.
        ERR_clear_error();
    }
    X509Ptr certificate = decodeInFull(der);
    if (!certificate) {
        errorText = takeErrorText();
        return std::nullopt;
    }
    CertificateDetails details = readDecoded(certificate.get());
    // A key that does not decode leaves its error behind; the certificate was read all the same.
    ERR_clear_error();
    return details;
}

}  // namespace cert
