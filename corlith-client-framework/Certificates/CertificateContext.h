#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace network {
struct certificate_info;
}

namespace cert {

class CertificateContextImpl;
class CertificateInfoEx;

// One server chain judged against the certificate-pinning policy. The queries answer one
// question of the policy each and record the answer in a flag; the verdicts combine the flags.
// Flags only ever go from false to true, so the verdicts depend on which queries ran and in
// which order: CertificateUtils::verifyCertificateChain runs them in the policy's order.
//
// No lock: build and query a context on one thread; afterwards it may be read (getUrl,
// toString) from another once handed over.
class CertificateContext {
public:
    // A null record is reported through the assertion hook and gives an empty context: no
    // certificates, empty host, error -1, not verified.
    explicit CertificateContext(std::shared_ptr<network::certificate_info> certificateInfo);
    explicit CertificateContext(std::shared_ptr<CertificateInfoEx> certificateInfo);
    ~CertificateContext();
    CertificateContext(const CertificateContext&) = delete;
    CertificateContext& operator=(const CertificateContext&) = delete;

    // Queries.
    // The host is allow-listed; also makes the chain valid for pinning and its leaf fit.
    bool isDomainAllowlisted();
    // A key of the chain is pinned, alone or paired with the host's domain (Error line when not).
    bool isCertificatePinned();
    // A certificate's SHA-256 or the host is block-listed.
    bool isCertificateBlockListed();
    // A certificate of the chain, at any position, is a known root. When none is, the chain is
    // exempt from pinning: this marks it valid and its leaf fit.
    bool doesCertificateHaveKnownRoot();
    // The leaf may serve TLS: digitalSignature or keyEncipherment, and serverAuth (or any, or no
    // extended key usage); under FIPS also an RSA key of at least 2048 bits or an EC key.
    bool checkLeafCertificate();

    // Verdicts.
    bool isCertificateChainValid() const;
    bool isLeafCertificateValid() const;
    // Neither pinned nor allow-listed: accepted only because no known root is in the chain, or
    // refused.
    bool isMITMCertificate() const;

    bool wasCertificateChainImported() const;
    // The low 32 bits of the certificate error.
    int32_t getCertificateError() const;
    std::string getUrl() const;
    std::vector<std::string> getCertificateSHA256() const;
    std::vector<std::string> generatePEMFromCertificateChain() const;
    // The report sent for pinning events: compact JSON, members sorted by key, every flag as the
    // string "true" or "false".
    std::string toString() const;

private:
    std::unique_ptr<CertificateContextImpl> mImpl;
    bool mPinned = false;
    bool mDomainAllowlisted = false;
    bool mKnownRoot = false;
    bool mBlockListed = false;
    bool mCertificateValid = false;
    bool mChainVerified = false;
    bool mLeafValid = false;
    std::string mUrl;
    int64_t mErrorCode = -1;
};

}  // namespace cert
