/*
 * Runs the pinning policy over a server's certificate chain and offers separate helpers for
 * fingerprints, CSR text, validity dates and KMS keys. Both verifyCertificateChain overloads build
 * a CertificateContext, ask it whether the chain was imported, and pass it to judge or
 * judgeIncompleteChain. A refusal is logged, not thrown, so the caller has to read the outcome
 * from the returned context. The helpers do not go through judge.
 */
#include "Certificates/CertificateUtils.h"

#include <ctime>
#include <exception>

#include <openssl/x509.h>

#include "Base/StringUtils.h"
#include "Certificates/CertificateContext.h"
#include "Certificates/CertificateInfo.h"
#include "Certificates/KMSPublicKeyValidator.h"
#include "Core/LogMacros.h"
#include "Core/TimeUtils.h"
#include "OpenSSLHelpers/CertificateInfoEx.h"
#include "OpenSSLHelpers/OpenSSLHandles.h"

namespace cert {
namespace {

constexpr time_t kOneDaySeconds = 86400;

// Built during static initialisation, so getCertificateRequestPEMBase64 must not be called from
// another file's static initialiser.
const std::string kBeginRequest = "-----BEGIN CERTIFICATE REQUEST-----";
const std::string kEndRequest = "-----END CERTIFICATE REQUEST-----";

// The policy's checks in their fixed order; the context's flags carry the verdict.
void judge(CertificateContext& context) {
    if (context.isCertificateBlockListed()) {
        CORLITH_LOG_ERROR("Certificate for the url: " << context.getUrl() << ", is block listed.");
        return;
    }
    // Comes after the block list on purpose: an allow-listed host skips the pin and root tests,
    // but not a block-listed certificate.
    if (context.isDomainAllowlisted()) return;
    // A pinned key with an unfit leaf is not refused here; it falls through to the known-root test
    // like an unpinned chain.
    if (context.isCertificatePinned() && context.checkLeafCertificate()) return;
    // Pins bind chains that contain a known root. A chain without one passes this policy, and one
    // that has a known root but got past the line above is refused.
    if (!context.doesCertificateHaveKnownRoot()) return;
    CORLITH_LOG_ERROR("Cert-pinning failed for the url: " << context.getUrl());
}

void judgeIncompleteChain(CertificateContext& context) {
    if (!context.isDomainAllowlisted()) {
        CORLITH_LOG_ERROR("Failed to import the certificate chain for the url: " << context.getUrl());
    }
}

}  // namespace

std::shared_ptr<CertificateContext> CertificateUtils::verifyCertificateChain(
    const std::shared_ptr<network::certificate_info>& certificateInfo) {
    auto context = std::make_shared<CertificateContext>(certificateInfo);
    if (context->wasCertificateChainImported())
        judge(*context);
    else
        judgeIncompleteChain(*context);
    return context;
}

std::shared_ptr<CertificateContext> CertificateUtils::verifyCertificateChain(
    const std::shared_ptr<CertificateInfoEx>& certificateInfo) {
    auto context = std::make_shared<CertificateContext>(certificateInfo);
    if (context->wasCertificateChainImported()) {
        CORLITH_LOG_INFO("Certificate chain was imported.");
        judge(*context);
    } else {
        judgeIncompleteChain(*context);
    }
    return context;
}

std::vector<std::string> CertificateUtils::getCerttificateSHA256(
    const std::shared_ptr<network::certificate_info>& certificateInfo) {
    return CertificateContext(certificateInfo).getCertificateSHA256();
}

std::string CertificateUtils::getCertificateRequestPEMBase64(const std::string& pem) {
    // Both searches run from the back, so with several requests in the text the last one is taken.
    const std::size_t begin = pem.rfind(kBeginRequest);
    const std::size_t end = pem.rfind(kEndRequest);
    if (begin == std::string::npos || end == std::string::npos) return {};
    const std::size_t bodyStart = begin + kBeginRequest.size();
    // An end marker ahead of the last begin marker closes no body.
    if (end < bodyStart) return {};
    // With the begin marker at 0, bodyStart is 35; a body of "\nAB CD\n" puts the end marker at
    // 42, so 7 characters are cut out and "ABCD" is returned.
    std::string body = pem.substr(bodyStart, end - bodyStart);
    body = StringUtils::replaceAll(body, "\n", "");
    return StringUtils::replaceAll(body, " ", "");
}

bool CertificateUtils::checkCertsValidityPeriods(const std::vector<std::vector<unsigned char>>& chain) {
    for (const auto& der : chain) {
        if (der.empty()) return false;
        // d2i_X509 moves the pointer it is given, so it gets a copy.
        const unsigned char* cursor = der.data();
        X509Ptr certificate = makeX509Ptr(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
        if (!certificate) {
            CORLITH_LOG_WARN("Unable to create the certificate");
            return false;
        }
        time_t now = static_cast<time_t>(TimeUtils::getNowUTC() / 1000);
        time_t tomorrow = now + kOneDaySeconds;
        // X509_cmp_time gives -1 for earlier or equal, 1 for later and 0 for an error. With now at
        // 1000000, tomorrow is 1086400: a certificate ending at 1086400 fails, one ending at
        // 1086401 passes.
        const int started = X509_cmp_time(X509_get0_notBefore(certificate.get()), &now);
        const int lasts = X509_cmp_time(X509_get0_notAfter(certificate.get()), &tomorrow);
        // Zero means a date that could not be compared, not two equal times.
        if (started == 0 || lasts == 0) {
            CORLITH_LOG_DEBUG("checking before/after date failed");
            return false;
        }
        if (started != -1 || lasts != 1) return false;
    }
    return true;
}

bool CertificateUtils::verifyKMSPublicKey(const std::string& kty, const std::string& kid, const std::string& e,
                                          const std::string& n, const std::vector<std::string>& chain) {
    // The validator's constructor already reads the chain, so it sits inside the try block too;
    // callers see a plain false.
    try {
        const auto status = KMSPublicKeyValidator(kty, kid, e, n, chain).checkPublicKey();
        if (status == KMSPublicKeyValidator::Status::Ok) return true;
        CORLITH_LOG_DEBUG("KMS public key verification failed with status " << std::hex
                                                                            << static_cast<int32_t>(status));
        return false;
    } catch (...) {
        CORLITH_LOG_DEBUG("KMS public key verification failed with exception");
        return false;
    }
}

}  // namespace cert
