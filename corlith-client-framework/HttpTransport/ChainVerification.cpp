/*
 * Judges a server's certificate chain from an OpenSSL verification context and returns a verdict
 * with a record of what was judged. The functions that read the context copy certificates out as
 * DER, so their results don't depend on the context's lifetime. The platform path takes the sent
 * chain and OpenSSL's error, settles weak chains itself and passes the others on for evaluation at
 * the handshake's security level. The stapled OCSP check stands apart: it works from the SSL
 * object alone.
 */
#include "HttpTransport/ChainVerification.h"

#include <exception>
#include <memory>

#include <openssl/err.h>
#include <openssl/ocsp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "Certificates/CertificateInfo.h"
#include "Core/LogMacros.h"
#include "HttpTransport/HostName.h"
#include "platform/system/TrustEvaluation.h"

namespace network {
namespace transport {
namespace {

der_chain encode(STACK_OF(X509) * certificates) {
    der_chain chain;
    // A null stack counts as -1 and returns as an empty chain, before the cast to size_t could
    // turn it into a huge reserve.
    const int count = certificates ? sk_X509_num(certificates) : -1;
    if (count < 0) return chain;
    chain.reserve(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        X509* certificate = sk_X509_value(certificates, i);
        if (!certificate) continue;
        unsigned char* der = nullptr;
        // With `der` null, i2d_X509 allocates the buffer itself, so each round has to free it. A
        // certificate that fails to encode is left out: of three with the second failing, the
        // result holds two.
        const int length = i2d_X509(certificate, &der);
        if (length > 0) chain.emplace_back(der, der + length);
        OPENSSL_free(der);
    }
    return chain;
}

// Verification results that say the chain is too weak, whatever store verifies it.
bool names_weakness(int verdict) {
    return verdict == X509_V_ERR_EE_KEY_TOO_SMALL || verdict == X509_V_ERR_CA_KEY_TOO_SMALL ||
           verdict == X509_V_ERR_CA_MD_TOO_WEAK;
}

// The security level the TLS connection of the handshake verifies with; that of the context's
// own parameters when it belongs to no connection.
int security_level_of(X509_STORE_CTX* context) {
    // OpenSSL stores the connection in the contexts it makes for a handshake; a context made
    // otherwise yields null here.
    const SSL* ssl = static_cast<const SSL*>(X509_STORE_CTX_get_ex_data(context, SSL_get_ex_data_X509_STORE_CTX_idx()));
    if (ssl) return SSL_get_security_level(ssl);
    return X509_VERIFY_PARAM_get_auth_level(X509_STORE_CTX_get0_param(context));
}

struct OcspResponseFree {
    void operator()(OCSP_RESPONSE* response) const { OCSP_RESPONSE_free(response); }
};
struct OcspBasicFree {
    void operator()(OCSP_BASICRESP* response) const { OCSP_BASICRESP_free(response); }
};

}  // namespace

bool is_end_certificate_in_chain(X509_STORE_CTX* context) { return X509_STORE_CTX_get_error_depth(context) == 0; }

std::vector<unsigned char> get_X509_cert_encoded_data(X509_STORE_CTX* context) {
    std::vector<unsigned char> encoded;
    X509* certificate = X509_STORE_CTX_get0_cert(context);
    unsigned char* der = nullptr;
    // Without a certificate `der` stays null, which OPENSSL_free accepts, and the result is empty.
    const int length = certificate ? i2d_X509(certificate, &der) : -1;
    if (length > 0) encoded.assign(der, der + length);
    OPENSSL_free(der);
    return encoded;
}

der_chain get_X509_cert_chain_encoded_data(X509_STORE_CTX* context) {
    return encode(X509_STORE_CTX_get0_chain(context));
}

der_chain get_X509_sent_chain_encoded_data(X509_STORE_CTX* context) {
    return encode(X509_STORE_CTX_get0_untrusted(context));
}

bool certificate_matches_host(X509_STORE_CTX* context, const std::string& host) {
    // This is the certificate under verification, not the one at the current error depth, so the
    // answer is the same at whatever depth it is asked.
    X509* certificate = X509_STORE_CTX_get0_cert(context);
    if (!certificate) return false;
    const std::string bare = bare_host(host);
    if (bare.empty()) return false;
    // Both checks return 1 only for a match and may return negative values for errors, so
    // comparing with 1 makes an error a mismatch.
    if (is_ip_literal(bare)) return X509_check_ip_asc(certificate, bare.c_str(), 0) == 1;
    // The flag refuses a wildcard that is only part of a label: "*.example.com" can match,
    // "w*.example.com" can't.
    return X509_check_host(certificate, bare.data(), bare.size(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr) == 1;
}

chain_verdict verify_cert_chain_platform_specific(X509_STORE_CTX* context, const std::string& host) {
    der_chain sent = get_X509_sent_chain_encoded_data(context);
    const int verdict = X509_STORE_CTX_get_error(context);
    if (names_weakness(verdict)) {
        // No store can make a weak key or digest strong: the platform is not asked.
        CORLITH_LOG_WARN("The chain of " << host << " is too weak: " << X509_verify_cert_error_string(verdict));
        chain_verdict weak;
        if (!sent.empty()) weak.told = std::make_shared<certificate_info>(host, std::move(sent), verdict);
        return weak;
    }
    return verify_X509_cert_chain(sent, host, security_level_of(context));
}

chain_verdict verify_X509_cert_chain(const der_chain& chain, const std::string& host, int security_level) {
    chain_verdict verdict;
    if (chain.empty()) return verdict;
    platform::ServerTrust trust;
    const std::error_code error = platform::evaluateServerTrust(chain, host, security_level, trust);
    // An error means that no evaluation took place, so nothing is told. A chain evaluated but not
    // trusted is no error: it goes on below and is told with its result.
    if (error) {
        CORLITH_LOG_WARN("The platform could not evaluate the chain of " << host << ": " << error.message());
        return verdict;
    }
    if (!trust.trusted) {
        CORLITH_LOG_WARN("The platform does not trust the chain of "
                         << host << ": " << X509_verify_cert_error_string(trust.verificationError));
    }
    verdict.trusted = trust.trusted;
    verdict.told = std::make_shared<certificate_info>(host, std::move(trust.evaluatedChain), trust.verificationError);
    verdict.told->verified = trust.trusted;
    return verdict;
}

int processOcspResponse(SSL* ssl, void*) {
    // No exception may pass into OpenSSL's C code that calls this; one caught here ends in the
    // final return, which refuses the handshake.
    try {
        const unsigned char* stapled = nullptr;
        const long length = SSL_get_tlsext_status_ocsp_resp(ssl, &stapled);
        if (length <= 0 || !stapled) return 1;
        // d2i_OCSP_RESPONSE advances the pointer it is given, so it gets a copy.
        const unsigned char* cursor = stapled;
        std::unique_ptr<OCSP_RESPONSE, OcspResponseFree> response(d2i_OCSP_RESPONSE(nullptr, &cursor, length));
        if (!response) {
            // The handshake then fails for the status response, not for this parser's error.
            ERR_clear_error();
            CORLITH_LOG_WARN("The server stapled an OCSP response that cannot be read");
            return 0;
        }
        if (OCSP_response_status(response.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL) return 1;
        std::unique_ptr<OCSP_BASICRESP, OcspBasicFree> basic(OCSP_response_get1_basic(response.get()));
        if (!basic) return 1;
        const int count = OCSP_resp_count(basic.get());
        // One revoked entry decides: with good, unknown and revoked in turn, the third round
        // returns 0. Good and unknown alone reach the accepting return.
        for (int i = 0; i < count; ++i) {
            OCSP_SINGLERESP* single = OCSP_resp_get0(basic.get(), i);
            if (single &&
                OCSP_single_get0_status(single, nullptr, nullptr, nullptr, nullptr) == V_OCSP_CERTSTATUS_REVOKED) {
                CORLITH_LOG_WARN("The server's stapled OCSP response says its certificate is revoked");
                return 0;
            }
        }
        return 1;
    } catch (const std::exception& e) {
        CORLITH_LOG_ERROR("Exception thrown while reading a stapled OCSP response: " << e.what());
    } catch (...) {
        CORLITH_LOG_ERROR("Unknown exception thrown while reading a stapled OCSP response");
    }
    return 0;
}

}  // namespace transport
}  // namespace network
