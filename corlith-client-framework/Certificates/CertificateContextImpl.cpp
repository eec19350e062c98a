#include "Certificates/CertificateContextImpl.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "Certificates/CertificateDetailsReader.h"
#include "Certificates/CertificateInfo.h"
#include "Core/Assert.h"
#include "Core/LogMacros.h"
#include "OpenSSLHelpers/CertificateInfoEx.h"
#include "OpenSSLHelpers/OpenSSLHandles.h"

namespace cert {
namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Decoding = CertificateDetailsReader::Decoding;

std::atomic<Decoding> gDecoding{Decoding::Quick};

// The oldest queued error as OpenSSL words it. The queue is emptied afterwards: the remaining
// entries belong to the same failure and would be misread as the next one's.
std::string takeErrorText() {
    char buffer[256] = {};
    ERR_error_string_n(ERR_get_error(), buffer, sizeof(buffer));
    ERR_clear_error();
    return buffer;
}

// Details of certificates seen lately, keyed by their exact DER: a client meets the same few
// server chains on every new connection, and a look-up costs a fraction of reading a certificate.
// Shared by the TLS threads; cleared when full.
class DetailsCache {
public:
    bool find(const std::vector<unsigned char>& der, CertificateDetails& details) {
        std::lock_guard<std::mutex> lock(mMutex);
        auto found = mEntries.find(keyOf(der));
        if (found == mEntries.end()) return false;
        details = found->second;
        return true;
    }
    void store(const std::vector<unsigned char>& der, const CertificateDetails& details) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mEntries.size() >= kCapacity) mEntries.clear();
        mEntries.emplace(keyOf(der), details);
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mMutex);
        mEntries.clear();
    }

private:
    static constexpr std::size_t kCapacity = 256;
    static std::string keyOf(const std::vector<unsigned char>& der) { return std::string(der.begin(), der.end()); }

    std::mutex mMutex;
    std::unordered_map<std::string, CertificateDetails> mEntries;
};

DetailsCache& detailsCache() {
    static DetailsCache cache;
    return cache;
}

}  // namespace

void CertificateContextImpl::clearDetailsCache() { detailsCache().clear(); }

CertificateContextImpl::CertificateContextImpl(const std::shared_ptr<network::certificate_info>& certificateInfo) {
    CORLITH_ASSERT_MSG(certificateInfo != nullptr, "certificateInfo is null");
    if (!certificateInfo) return;
    if (certificateInfo->certificate_chain.empty()) {
        CORLITH_LOG_WARN("Failed to fetch cert chain for host: " << certificateInfo->host_name << ", error code: "
                                                                 << certificateInfo->verification_error);
        return;
    }
    parse(certificateInfo->certificate_chain);
}

CertificateContextImpl::CertificateContextImpl(const std::shared_ptr<CertificateInfoEx>& certificateInfo) {
    CORLITH_ASSERT_MSG(certificateInfo != nullptr, "certificateInfo is null");
    if (!certificateInfo) return;
    parse(certificateInfo->getCertificateChain());
}

void CertificateContextImpl::parse(DerChain chain) {
    mDerChain = std::move(chain);
    if (mDerChain.empty()) return;
    const Decoding decoding = gDecoding.load();
    // Details read in full stay out of the cache, so that a comparison of the two decodings
    // compares what each of them reads.
    const bool cached = decoding == Decoding::Quick;
    mCertificates.reserve(mDerChain.size());
    for (const auto& der : mDerChain) {
        CertificateDetails details;
        if (cached && detailsCache().find(der, details)) {
            mCertificates.push_back(std::move(details));
            continue;
        }
        std::string errorText;
        std::optional<CertificateDetails> read = CertificateDetailsReader::read(der, decoding, errorText);
        if (!read) {
            CORLITH_LOG_WARN("Unable to create the certificate in chain: " << errorText);
            continue;
        }
        mCertificates.push_back(std::move(*read));
        if (cached) detailsCache().store(der, mCertificates.back());
    }
    mChainImported = mCertificates.size() == mDerChain.size();
}

void CertificateContextImpl::TestAPI::setDecoding(CertificateDetailsReader::Decoding decoding) {
    gDecoding.store(decoding);
}

std::vector<std::string> CertificateContextImpl::generatePEMFromCertificateChain() const {
    std::vector<std::string> blocks;
    for (const auto& der : mDerChain) {
        ERR_clear_error();
        // Writing a certificate out needs its key only in encoded form.
        X509Ptr certificate = CertificateDetailsReader::decodeLeavingKeyEncoded(der);
        if (!certificate) {
            ERR_clear_error();
            const unsigned char* cursor = der.data();
            certificate = makeX509Ptr(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
        }
        if (!certificate) {
            CORLITH_LOG_WARN("Unable to create the certificate in chain: " << takeErrorText());
            continue;
        }
        BioPtr bio(BIO_new(BIO_s_mem()), &BIO_free);
        if (!bio) continue;
        if (PEM_write_bio_X509(bio.get(), certificate.get()) != 1) {
            CORLITH_LOG_WARN("PEM_write_bio_X509 failed: " << takeErrorText());
            continue;
        }
        const char* data = nullptr;
        const long size = BIO_get_mem_data(bio.get(), &data);
        blocks.emplace_back(data && size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string());
    }
    return blocks;
}

}  // namespace cert
