/*
 * Parses certificates from PEM or DER and extracts their public keys, fingerprints and raw number
 * bytes. PEM input goes through readPem, which reports failure by throwing; tryGetX509 and
 * buildDerCertChain catch that exception and return an empty result, as tryGetRSAPubKey does for
 * getPubKey. Results own their data, so they outlive the text or certificate they came from.
 */
#include "OpenSSLHelpers/X509Helpers.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>

#include "Core/LogMacros.h"
#include "OpenSSLHelpers/X509Exception.h"

namespace cert {
namespace {

const std::string kBeginCertificate = "-----BEGIN CERTIFICATE-----";
const std::string kEndCertificate = "-----END CERTIFICATE-----";

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;

X509Ptr readPem(const std::string& text) {
    // The BIO reads the string in place without copying it, so `text` has to outlive the BIO; both
    // last until this function returns.
    BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
    if (!bio) throw X509Exception("Reading x509 failed");
    // The exception reports the oldest queued error: make sure it is this read's.
    ERR_clear_error();
    // Only the first certificate in the text is read, which is why buildDerCertChain cuts a chain
    // into blocks beforehand.
    X509Ptr certificate = makeX509Ptr(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) throw X509Exception("Reading x509 failed");
    return certificate;
}

}  // namespace

std::string toLowerHex(const unsigned char* bytes, std::size_t count) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(count * 2);
    for (std::size_t i = 0; i < count; ++i) {
        // The high half goes first: 0xAF gives index 10, then 15, and so "af".
        text.push_back(kDigits[bytes[i] >> 4]);
        text.push_back(kDigits[bytes[i] & 0x0f]);
    }
    return text;
}

X509Ptr getX509(const std::string& base64Body) {
    // The line breaks matter: PEM expects each marker on a line of its own.
    return readPem(kBeginCertificate + "\n" + base64Body + "\n" + kEndCertificate);
}

X509Ptr tryGetX509(const std::string& base64Body) {
    try {
        return getX509(base64Body);
    } catch (const X509Exception& e) {
        CORLITH_LOG_DEBUG(e.what());
        return makeX509Ptr();
    }
}

X509Ptr getX509FromPEM(const std::string& pem) { return readPem(pem); }

X509Ptr getX509FromDER(const DerBytes& der) {
    if (der.empty()) return makeX509Ptr();
    // d2i_X509 moves the pointer it is given past the bytes it has read, so it gets a local copy.
    const unsigned char* cursor = der.data();
    X509Ptr certificate = makeX509Ptr(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
    if (!certificate) CORLITH_LOG_WARN("Unable to create the certificate");
    return certificate;
}

DerChain buildDerCertChain(const std::string& text) {
    DerChain chain;
    std::size_t position = 0;
    while (true) {
        const std::size_t begin = text.find(kBeginCertificate, position);
        const std::size_t end = text.find(kEndCertificate, position);
        if (begin == std::string::npos || end == std::string::npos) break;
        const std::size_t blockEnd = end + kEndCertificate.size();
        // Moving past the end marker makes every round advance, so the loop terminates.
        position = blockEnd;
        // An end marker before the begin marker makes an empty or reversed block, which the
        // reader refuses like any damaged block.
        const std::string block = begin < blockEnd ? text.substr(begin, blockEnd - begin) : std::string();
        try {
            X509Ptr certificate = getX509FromPEM(block);
            unsigned char* encoded = nullptr;
            const int length = i2d_X509(certificate.get(), &encoded);
            // Because `encoded` was null, i2d_X509 allocated the buffer itself; the bytes are
            // copied into the chain and the buffer goes back through OPENSSL_free.
            if (length > 0) chain.emplace_back(encoded, encoded + length);
            OPENSSL_free(encoded);
        } catch (const X509Exception& e) {
            CORLITH_LOG_ERROR("[QTA] failed to parse the certificate: " << e.what());
            chain.clear();
            break;
        }
    }
    CORLITH_LOG_DEBUG("[QTA] certificate chain size:" << chain.size());
    return chain;
}

EVPKeyPtr getPubKey(const X509Ptr& certificate) {
    // X509_get_pubkey returns a reference of its own, so the key stays valid after the certificate
    // is released. A null certificate ends in the same exception as an unreadable key.
    EVPKeyPtr key = makeEVPKeyPtr(certificate ? X509_get_pubkey(certificate.get()) : nullptr);
    if (!key) throw X509Exception("Getting public key failed");
    return key;
}

EVPKeyPtr tryGetRSAPubKey(const X509Ptr& certificate) {
    if (!certificate) return makeEVPKeyPtr();
    const int signature = X509_get_signature_nid(certificate.get());
    if (signature != NID_sha256WithRSAEncryption && signature != NID_rsaEncryption) return makeEVPKeyPtr();
    try {
        return getPubKey(certificate);
    } catch (const X509Exception& e) {
        CORLITH_LOG_DEBUG(e.what());
        return makeEVPKeyPtr();
    }
}

DerBytes bn2bin(const BIGNUM* number) {
    if (!number) return {};
    // Rounds the bit count up to whole bytes: 65537 has 17 bits, so (17 + 7) / 8 = 3 bytes, 01 00
    // 01. Zero has 0 bits and gives an empty vector, for which there is nothing to write.
    DerBytes bytes((BN_num_bits(number) + 7) / 8);
    if (!bytes.empty()) BN_bn2bin(number, bytes.data());
    return bytes;
}

std::string getCertificateSHA256(const X509Ptr& certificate) {
    if (!certificate) return {};
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate.get(), EVP_sha256(), digest, &length) != 1) return {};
    return toLowerHex(digest, length);
}

}  // namespace cert
