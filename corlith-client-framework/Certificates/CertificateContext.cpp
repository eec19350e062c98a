/*
 * Gathers the results of several checks on one certificate chain and its host name. The
 * constructors copy the host name, error and chain result from the given info, and
 * CertificateContextImpl supplies the details of the certificates. The checking methods look these
 * up in the pin, block and root lists and record the outcome in member flags; the const methods,
 * toString included, run no check and report only what is stored. Run the checks before asking for
 * a verdict, and mind their order, because several of them write the same validity flags.
 */
#include "Certificates/CertificateContext.h"

#include <sstream>
#include <utility>

#include <cpprest/json.h>

#include "Certificates/CertificateContextImpl.h"
#include "Certificates/CertificateInfo.h"
#include "Certificates/CertificatePinning.h"
#include "Core/Assert.h"
#include "Core/LogMacros.h"
#include "OpenSSLHelpers/CertificateInfoEx.h"
#include "Utilities/FipsUtils.h"

namespace cert {
namespace {

constexpr int32_t kMinimumFipsRsaBits = 2048;
constexpr int32_t kEllipticCurveKeyType = 408;  // EVP_PKEY_EC

// Puts the flags into the report as the strings "true" and "false", not as JSON booleans.
web::json::value flag(bool value) { return web::json::value::string(value ? "true" : "false"); }

}  // namespace

CertificateContext::CertificateContext(std::shared_ptr<network::certificate_info> certificateInfo)
    : mImpl(std::make_unique<CertificateContextImpl>(certificateInfo)) {
    // mImpl is already built here, so CertificateContextImpl's constructor also has to cope with a
    // null pointer. If execution gets past the assertion, the return below leaves the remaining
    // members at their initial values.
    CORLITH_ASSERT_MSG(certificateInfo != nullptr, "certificateInfo is null");
    if (!certificateInfo) return;
    mUrl = certificateInfo->host_name;
    mErrorCode = certificateInfo->verification_error;
    mChainVerified = certificateInfo->verified;
}

CertificateContext::CertificateContext(std::shared_ptr<CertificateInfoEx> certificateInfo)
    : mImpl(std::make_unique<CertificateContextImpl>(certificateInfo)) {
    CORLITH_ASSERT_MSG(certificateInfo != nullptr, "certificateInfo is null");
    if (!certificateInfo) return;
    mUrl = certificateInfo->getHostName();
    mErrorCode = certificateInfo->hasCertificateError();
    mChainVerified = certificateInfo->isVerified();
}

CertificateContext::~CertificateContext() = default;

bool CertificateContext::isDomainAllowlisted() {
    // A match also marks the leaf as valid, replacing an earlier result of checkLeafCertificate;
    // calling that method afterwards decides the flag anew.
    if (!mUrl.empty() && validateCertificateDomain(mUrl)) {
        mDomainAllowlisted = true;
        mCertificateValid = true;
        mLeafValid = true;
    }
    return mDomainAllowlisted;
}

bool CertificateContext::isCertificatePinned() {
    const auto& certificates = mImpl->certificates();
    // One matching key anywhere in the chain is enough. This pass looks up the key alone; the
    // second, which also takes the host name into account, runs only if the first found nothing.
    for (const auto& details : certificates) {
        if (validateCertificate(details.publicKey.keyHex)) {
            mPinned = true;
            mCertificateValid = true;
            break;
        }
    }
    if (!mPinned) {
        for (const auto& details : certificates) {
            if (validateCertificate(details.publicKey.keyHex, mUrl)) {
                mPinned = true;
                mCertificateValid = true;
                break;
            }
        }
    }
    if (!mPinned) CORLITH_LOG_ERROR("Certificate is NOT pinned.");
    return mPinned;
}

bool CertificateContext::isCertificateBlockListed() {
    // The digests are checked before the host name, and a hit on either is enough. The flag is not
    // cleared again, so later calls keep returning true.
    for (const auto& details : mImpl->certificates()) {
        if (isCertificateInBlockList(details.sha256)) {
            mBlockListed = true;
            break;
        }
    }
    if (mBlockListed) return true;
    if (mUrl.empty()) return false;
    if (validateDomainIsBlockList(mUrl)) mBlockListed = true;
    return mBlockListed;
}

bool CertificateContext::doesCertificateHaveKnownRoot() {
    for (const auto& details : mImpl->certificates()) {
        // The cert:: prefix selects the free function; without it the name would find this member,
        // which takes no argument.
        if (cert::doesCertificateHaveKnownRoot(details.sha256)) {
            mKnownRoot = true;
            break;
        }
    }
    if (!mKnownRoot) {
        mCertificateValid = true;
        mLeafValid = true;
    }
    return mKnownRoot;
}

bool CertificateContext::checkLeafCertificate() {
    const auto& certificates = mImpl->certificates();
    // Without certificates there is nothing to judge, so the stored flag is returned unchanged.
    if (certificates.empty()) return mLeafValid;
    const CertificateDetails& leaf = certificates.front();
    const KeyUsageDetails& usage = leaf.usage;
    // Needs a key usage suited to a TLS server, and an extended usage that is absent, names server
    // authentication or allows any purpose. A leaf limited to client authentication therefore
    // fails even with the right key usage.
    bool fit = (hasBit(usage.keyUsage, KeyUsageBit::DigitalSignature) ||
                hasBit(usage.keyUsage, KeyUsageBit::KeyEncipherment)) &&
               (usage.noExtendedKeyUsage || hasBit(usage.extendedKeyUsage, ExtendedKeyUsageBit::ServerAuth) ||
                usage.anyExtendedKeyUsage);
    // Elliptic curve keys pass by type, since a 256-bit one would fail the bit count. A 1024-bit
    // RSA key passes neither test and is refused only when FIPS is required.
    const bool fipsSizedKey =
        leaf.publicKey.bits >= kMinimumFipsRsaBits || leaf.publicKey.keyType == kEllipticCurveKeyType;
    // The FIPS setting is read from the user defaults file on every call (about 10 us): ask only
    // when its answer can change the outcome.
    if (fit && !fipsSizedKey && corlith::FipsUtils::isFipsRequired()) fit = false;
    mLeafValid = fit;
    return mLeafValid;
}

bool CertificateContext::isCertificateChainValid() const { return mChainVerified && mCertificateValid && mLeafValid; }

// Leaves out mCertificateValid, so it can be true while isCertificateChainValid is still false.
bool CertificateContext::isLeafCertificateValid() const { return mChainVerified && mLeafValid; }

// True means that neither check has recorded a match, so call isCertificatePinned and
// isDomainAllowlisted first.
bool CertificateContext::isMITMCertificate() const { return !mPinned && !mDomainAllowlisted; }

bool CertificateContext::wasCertificateChainImported() const { return mImpl->wasChainImported(); }

int32_t CertificateContext::getCertificateError() const {
    // Keeps only the low 32 bits. A code with bit 31 set comes out negative: 0x80000001 becomes
    // -2147483647.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(mErrorCode) & 0xffffffffu));
}

std::string CertificateContext::getUrl() const { return mUrl; }

std::vector<std::string> CertificateContext::getCertificateSHA256() const {
    std::vector<std::string> digests;
    for (const auto& details : mImpl->certificates()) digests.push_back(details.sha256);
    return digests;
}

std::vector<std::string> CertificateContext::generatePEMFromCertificateChain() const {
    return mImpl->generatePEMFromCertificateChain();
}

std::string CertificateContext::toString() const {
    // The library's objects keep their members sorted by key, which is the order the report's
    // readers expect; the process never switches that off.
    web::json::value report = web::json::value::object();
    const auto& certificates = mImpl->certificates();
    if (certificates.empty()) {
        report["Chain:"] = web::json::value::null();
    } else {
        web::json::value chain = web::json::value::object();
        for (std::size_t i = 0; i < certificates.size(); ++i) {
            web::json::value entry = web::json::value::object();
            entry["issuedBy"] = web::json::value::string(certificates[i].issuedBy);
            entry["issuedTo"] = web::json::value::string(certificates[i].issuedTo);
            entry["sha1"] = web::json::value::string(certificates[i].sha1);
            entry["sha256"] = web::json::value::string(certificates[i].sha256);
            // Keys sort as text, so in a chain of more than ten "Certificate: 10" comes before
            // "Certificate: 2".
            chain["Certificate: " + std::to_string(i)] = std::move(entry);
        }
        report["Chain:"] = std::move(chain);
    }
    std::ostringstream errorCode;
    // Written as a 64-bit value in hexadecimal without a prefix, whereas getCertificateError drops
    // the upper half.
    errorCode << std::hex << static_cast<uint64_t>(mErrorCode);
    report["ErrorCode"] = web::json::value::string(errorCode.str());
    report["IsBlackListed"] = flag(mBlockListed);
    report["IsCertChainVerified"] = flag(mChainVerified);
    report["IsCertificateValid"] = flag(mCertificateValid);
    report["IsKnownRoot"] = flag(mKnownRoot);
    report["IsLeafCertificateValid"] = flag(mLeafValid);
    report["IsPinned"] = flag(mPinned);
    return report.serialize();
}

}  // namespace cert
