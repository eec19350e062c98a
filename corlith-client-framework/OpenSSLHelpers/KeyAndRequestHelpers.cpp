/*
 * Makes P-256 key pairs, exports the private scalar as bytes, and builds, signs and PEM-encodes
 * certificate signing requests. OpenSSL objects go into owning handles, so an early return
 * releases what was made so far. getX509Req consumes the key it is given, so a caller that also
 * needs the private scalar has to call getECPrivateDer first.
 */
#include "OpenSSLHelpers/KeyAndRequestHelpers.h"

#include <memory>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>

#include "Core/LogMacros.h"

namespace cert {
namespace {

using KeyContextPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using BignumPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;

}  // namespace

ECKeyPtr generatePrime256ECKey() {
    KeyContextPtr context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), &EVP_PKEY_CTX_free);
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 ||
        EVP_PKEY_CTX_set_ec_paramgen_curve_nid(context.get(), NID_X9_62_prime256v1) != 1) {
        CORLITH_LOG_DEBUG("failed to create ec key");
        return makeECKeyPtr();
    }
    EVP_PKEY* key = nullptr;
    if (EVP_PKEY_keygen(context.get(), &key) != 1) {
        CORLITH_LOG_DEBUG("failed to generate ec key pair");
        EVP_PKEY_free(key);
        return makeECKeyPtr();
    }
    return makeECKeyPtr(key);
}

DerBytes getECPrivateDer(const ECKeyPtr& key) {
    if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_EC) return {};
    BIGNUM* raw = nullptr;
    if (EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) return {};
    // With raw null on entry the call above allocates the number, so it is ours to release;
    // BN_clear_free wipes the scalar before freeing its memory.
    BignumPtr scalar(raw, &BN_clear_free);
    // Fixed width: a scalar with a leading zero byte (one key in 256) would otherwise come out
    // a byte short and be read back as another key by anyone expecting the curve's size.
    const int width = (EVP_PKEY_get_bits(key.get()) + 7) / 8;
    if (width <= 0) return {};
    DerBytes bytes(static_cast<std::size_t>(width));
    // P-256 gives (256 + 7) / 8 = 32, so a 31-byte scalar gets one zero byte in front. A number
    // that does not fit makes BN_bn2binpad return -1, which fails the comparison.
    if (BN_bn2binpad(scalar.get(), bytes.data(), width) != width) return {};
    return bytes;
}

X509ReqPtr getX509Req(ECKeyPtr key, const std::string& commonName) {
    X509ReqPtr request = makeX509ReqPtr(X509_REQ_new());
    if (!request) {
        CORLITH_LOG_DEBUG("failed to create x509 req");
        return makeX509ReqPtr();
    }
    // 3, not PKCS#10's 0: the value the key-management service has always been sent.
    if (X509_REQ_set_version(request.get(), 3) != 1) CORLITH_LOG_DEBUG("failed to set x509 req version");
    if (!commonName.empty()) {
        // The name belongs to the request and must not be freed here.
        X509_NAME* subject = X509_REQ_get_subject_name(request.get());
        if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(commonName.data()),
                                       static_cast<int>(commonName.size()), -1, -1) != 1) {
            CORLITH_LOG_DEBUG("failed to set x509 req CN field");
        }
    }
    if (!key) {
        CORLITH_LOG_DEBUG("failed to create public key");
        return makeX509ReqPtr();
    }
    // The request keeps its own reference to the key, so it stays usable after `key` is released
    // on return.
    if (X509_REQ_set_pubkey(request.get(), key.get()) != 1) {
        CORLITH_LOG_DEBUG("failed to set public key to x509 req");
        return makeX509ReqPtr();
    }
    // Signing comes last because the signature covers the subject and public key set above.
    // Success returns the signature's length rather than 1, hence the test against 0.
    if (X509_REQ_sign(request.get(), key.get(), EVP_sha256()) <= 0) {
        CORLITH_LOG_DEBUG("failed to sign x509 req");
        return makeX509ReqPtr();
    }
    return request;
}

std::string getPEMFromX509Req(const X509ReqPtr& request) {
    if (!request) return {};
    BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
    if (!bio) return {};
    if (PEM_write_bio_X509_REQ(bio.get(), request.get()) != 1) return {};
    const int pending = static_cast<int>(BIO_ctrl_pending(bio.get()));
    if (pending <= 0) return {};
    std::string pem(static_cast<std::size_t>(pending), '\0');
    const int read = BIO_read(bio.get(), &pem[0], pending);
    // A failed read returns 0 or less and leaves an empty string instead of zero bytes.
    pem.resize(read > 0 ? static_cast<std::size_t>(read) : 0);
    return pem;
}

}  // namespace cert
