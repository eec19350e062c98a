#pragma once

#include <memory>
#include <string>
#include <vector>

namespace network {
struct certificate_info;
}

namespace cert {

class CertificateContext;
class CertificateInfoEx;

// The certificate-pinning policy over a server chain, and two small CSR and validity helpers.
// Stateless apart from the pinning tables (CertificatePinning.h); any thread.
class CertificateUtils {
public:
    CertificateUtils() = delete;

    // Judges the chain and returns its context, never null; a bad or missing chain is a verdict,
    // not an exception. Refused when a certificate or the host is block-listed; otherwise valid
    // when the host is allow-listed, or a key is pinned and the leaf fit for servers, or no
    // certificate is a known root; a chain not read completely passes only for an allow-listed
    // host. Always also needs the transport's own verification (the record's `verified`).
    static std::shared_ptr<CertificateContext> verifyCertificateChain(
        const std::shared_ptr<network::certificate_info>& certificateInfo);
    static std::shared_ptr<CertificateContext> verifyCertificateChain(
        const std::shared_ptr<CertificateInfoEx>& certificateInfo);

    // The SHA-256 of every parsed certificate of the chain, in order; no policy check.
    static std::vector<std::string> getCerttificateSHA256(
        const std::shared_ptr<network::certificate_info>& certificateInfo);

    // The base64 body of the last CSR in a PEM text, on one line (line feeds and spaces taken
    // out); "" without both marker lines.
    static std::string getCertificateRequestPEMBase64(const std::string& pem);

    // Every certificate of the DER chain has started and stays valid for at least another day
    // (a certificate expiring within 24 hours fails). An empty chain passes; an empty or
    // undecodable entry fails.
    static bool checkCertsValidityPeriods(const std::vector<std::vector<unsigned char>>& chain);

    // Whether a key-management service's public key (JSON Web Key members: type, key id,
    // base64url exponent and modulus, base64 DER chain leaf first) passes every check of
    // KMSPublicKeyValidator. Never throws; a failure is logged at Debug with its status.
    static bool verifyKMSPublicKey(const std::string& kty, const std::string& kid, const std::string& e,
                                   const std::string& n, const std::vector<std::string>& chain);
};

}  // namespace cert
