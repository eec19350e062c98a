/*
 * Holds the parsed data of one KMS key and checks it with OpenSSL. The constructor turns the chain
 * texts into certificate handles once, and the checks then read those handles without changing
 * them. The first handle is compared with the key and its host, the last with the known roots, and
 * neighbours with each other. Checks can be called singly, so those that use certificates test for
 * missing handles themselves.
 */
#include "Certificates/KMSPublicKeyValidatorImpl.h"

#include <ctime>
#include <iomanip>

#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include "Certificates/CertificatePinning.h"
#include "Core/LogMacros.h"
#include "Core/TimeUtils.h"
#include "OpenSSLHelpers/X509Helpers.h"
#include "Utilities/Base64.h"
#include "Utilities/UriUtils.h"

namespace cert {
namespace {

// Smaller RSA keys are within reach of a determined attacker; a key-management key below
// this is not trusted whatever its chain.
constexpr int kMinimumRsaBits = 2048;

bool isComplete(const std::vector<X509Ptr>& chain) {
    if (chain.empty()) return false;
    for (const auto& certificate : chain) {
        if (!certificate) return false;
    }
    return true;
}

}  // namespace

KMSPublicKeyValidatorImpl::KMSPublicKeyValidatorImpl(const std::string& kty, const std::string& kid,
                                                     const std::string& e, const std::string& n,
                                                     const std::vector<std::string>& chainTexts)
    : kty(kty), kid(kid), e(e), n(n) {
    chain.reserve(chainTexts.size());
    // An unreadable text keeps its place as an empty handle. Dropping it would make its neighbours
    // look adjacent and hide the gap from checkChain.
    for (const auto& text : chainTexts) chain.push_back(tryGetX509(text));
}

bool KMSPublicKeyValidatorImpl::checkKty() const { return kty == "RSA"; }

bool KMSPublicKeyValidatorImpl::checkKid() const {
    std::string scheme;
    if (!UriUtils::getScheme(kid, scheme)) {
        CORLITH_LOG_DEBUG("getting uri scheme failed");
        return false;
    }
    return scheme == "kms";
}

bool KMSPublicKeyValidatorImpl::checkPublicKeyQualities() const {
    // Needed although checkChain exists, because the validator runs this check first.
    if (chain.empty() || !chain.front()) return false;
    EVPKeyPtr key = tryGetRSAPubKey(chain.front());
    if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return false;
    if (EVP_PKEY_get_bits(key.get()) < kMinimumRsaBits) {
        CORLITH_LOG_DEBUG("checking public key size failed " << EVP_PKEY_get_bits(key.get()));
        return false;
    }
    // Must start as null: EVP_PKEY_get_bn_param then allocates the numbers, and this method has to
    // free them.
    BIGNUM* exponent = nullptr;
    BIGNUM* modulus = nullptr;
    const bool read =
        EVP_PKEY_get_bn_param(key.get(), "e", &exponent) == 1 && EVP_PKEY_get_bn_param(key.get(), "n", &modulus) == 1;
    // The texts are compared, not the numbers. Exponent 65537 is the bytes 01 00 01 and becomes
    // "AQAB"; an `e` of "AAEAAQ", the same number with a leading zero byte, is refused.
    const std::string encodedExponent = read ? Base64::URLEncode(bn2bin(exponent)) : std::string();
    const std::string encodedModulus = read ? Base64::URLEncode(bn2bin(modulus)) : std::string();
    // Freed before the first return below, so no path leaks them; BN_free accepts null when a read
    // failed.
    BN_free(exponent);
    BN_free(modulus);
    if (!read) return false;
    if (encodedExponent != e) {
        CORLITH_LOG_DEBUG("checking public key exponent failed");
        return false;
    }
    if (encodedModulus != n) {
        CORLITH_LOG_DEBUG("checking public key modulus failed");
        return false;
    }
    return true;
}

bool KMSPublicKeyValidatorImpl::checkHostname() const {
    if (chain.empty() || !chain.front()) return false;
    std::string host;
    if (!UriUtils::getHost(kid, host)) {
        CORLITH_LOG_DEBUG("getting uri hostname failed");
        return false;
    }
    const int result = X509_check_host(chain.front().get(), host.c_str(), host.size(), 0, nullptr);
    // X509_check_host returns 0 for no match and negative values for errors, so a plain non-zero
    // test would take an error for a match.
    if (result != 1) {
        CORLITH_LOG_DEBUG("checking hostname failed " << result);
        return false;
    }
    return true;
}

bool KMSPublicKeyValidatorImpl::checkChain() const { return isComplete(chain); }

bool KMSPublicKeyValidatorImpl::checkRoot() const {
    if (!isComplete(chain)) return false;
    const X509Ptr& root = chain.back();
    // The fingerprint covers the whole certificate and so settles which one it is; the root's own
    // signature is not checked here or in checkIssuers.
    return X509_check_ca(root.get()) != 0 && doesCertificateHaveKnownRoot(getCertificateSHA256(root));
}

bool KMSPublicKeyValidatorImpl::checkIssuers() const {
    if (!isComplete(chain)) return false;
    // Three certificates give the pairs 0-1 and 1-2. A single one gives no pair and passes,
    // leaving the decision to checkRoot. Writing i + 1 on the left avoids subtracting from an
    // unsigned size.
    for (std::size_t i = 0; i + 1 < chain.size(); ++i) {
        X509* subject = chain[i].get();
        X509* issuer = chain[i + 1].get();
        // Names and key identifiers only: anyone can make a certificate that names the issuer.
        const int issued = X509_check_issued(issuer, subject);
        if (issued != X509_V_OK) {
            CORLITH_LOG_DEBUG("checking issuer failed " << std::hex << issued);
            return false;
        }
        // Without this, the holder of an ordinary server certificate could sign further
        // certificates and extend the chain.
        if (X509_check_ca(issuer) == 0) {
            CORLITH_LOG_DEBUG("checking issuer failed: not a CA at position " << i + 1);
            return false;
        }
        // Borrowed from the issuer certificate, so it must not be freed here.
        EVP_PKEY* issuerKey = X509_get0_pubkey(issuer);
        // X509_verify can also return a negative value on error, hence the comparison with 1.
        if (issuerKey == nullptr || X509_verify(subject, issuerKey) != 1) {
            CORLITH_LOG_DEBUG("checking issuer failed: signature at position " << i);
            return false;
        }
    }
    return true;
}

bool KMSPublicKeyValidatorImpl::checkValidityPeriods() const {
    // An empty chain passes this loop; in a full run checkChain has already refused it.
    for (const auto& certificate : chain) {
        if (!certificate) return false;
        time_t now = static_cast<time_t>(TimeUtils::getNowUTC() / 1000);
        // The clock's milliseconds were cut to seconds above. A start equal to now gives -1 and
        // counts as started, while an end equal to now also gives -1 and counts as over. Unlike
        // CertificateUtils::checkCertsValidityPeriods, no extra day is asked for.
        const int started = X509_cmp_time(X509_get0_notBefore(certificate.get()), &now);
        if (started == 0) {
            CORLITH_LOG_DEBUG("checking before date failed");
            return false;
        }
        const int ends = X509_cmp_time(X509_get0_notAfter(certificate.get()), &now);
        if (ends == 0) {
            CORLITH_LOG_DEBUG("checking after date failed");
            return false;
        }
        if (started != -1 || ends != 1) return false;
    }
    return true;
}

}  // namespace cert
