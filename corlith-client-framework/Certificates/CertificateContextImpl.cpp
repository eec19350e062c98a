#include "Certificates/CertificateContextImpl.h"

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "Certificates/CertificateInfo.h"
#include "Core/Assert.h"
#include "Core/LogMacros.h"
#include "Utilities/NetworkUtils/OpenSSLHelpers/CertificateInfoEx.h"
#include "Utilities/NetworkUtils/OpenSSLHelpers/CertificateParser.h"
#include "Utilities/NetworkUtils/OpenSSLHelpers/OpenSSLHandles.h"
#include "Utilities/NetworkUtils/OpenSSLHelpers/X509Helpers.h"

namespace cert {
namespace {

using BioPtr = std::unique_ptr<BIO, decltype(&BIO_free)>;
using ObjectStackPtr = std::unique_ptr<EXTENDED_KEY_USAGE, void (*)(EXTENDED_KEY_USAGE*)>;

// The oldest queued error as OpenSSL words it. The queue is emptied afterwards: the remaining
// entries belong to the same failure and would be misread as the next one's.
std::string takeErrorText() {
    char buffer[256] = {};
    ERR_error_string_n(ERR_get_error(), buffer, sizeof(buffer));
    ERR_clear_error();
    return buffer;
}

X509Ptr decode(const std::vector<unsigned char>& der) {
    // Stale entries left by other code would otherwise be reported as this failure's cause.
    ERR_clear_error();
    const unsigned char* cursor = der.data();
    return makeX509Ptr(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
}

std::string digestHex(X509* certificate, const EVP_MD* type) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, type, digest, &length) != 1) return {};
    return toLowerHex(digest, length);
}

PublicKeyDetails readPublicKey(X509* certificate) {
    PublicKeyDetails details;
    EVPKeyPtr key = makeEVPKeyPtr(X509_get_pubkey(certificate));
    if (!key) return details;
    details.keyType = EVP_PKEY_id(key.get());
    details.bits = EVP_PKEY_bits(key.get());
    // For RSA and EC keys the certificate's subjectPublicKey bits are exactly what
    // i2d_PublicKey writes (PKCS#1 RSAPublicKey, the encoded point); re-encoding the key costs
    // about 0.1 ms under OpenSSL 3.0, on every certificate of every new connection.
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
        if (nid == NID_anyExtendedKeyUsage) usage.anyExtendedKeyUsage = true;
        else usage.extendedKeyUsage |= extendedKeyUsageBit(nid);
    }
    return usage;
}

// Details of certificates seen lately, keyed by their exact DER. Decoding a certificate costs
// about 0.17 ms under OpenSSL 3.0 (mostly its public key), while a client meets the same few
// server chains on every new connection. Shared by the TLS threads; cleared when full.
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
        CORLITH_LOG_WARN("Failed to fetch cert chain for host: " << certificateInfo->host_name
                                                                 << ", error code: " << certificateInfo->verification_error);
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
    mCertificates.reserve(mDerChain.size());
    for (const auto& der : mDerChain) {
        CertificateDetails details;
        if (detailsCache().find(der, details)) {
            mCertificates.push_back(std::move(details));
            continue;
        }
        X509Ptr certificate = decode(der);
        if (!certificate) {
            CORLITH_LOG_WARN("Unable to create the certificate in chain: " << takeErrorText());
            continue;
        }
        mCertificates.push_back(readDetails(certificate.get()));
        detailsCache().store(der, mCertificates.back());
    }
    mChainImported = mCertificates.size() == mDerChain.size();
}

CertificateDetails CertificateContextImpl::readDetails(X509* certificate) {
    CertificateDetails details;
    if (!certificate) return details;
    details.issuedTo = CertificateParser::toString(X509_get_subject_name(certificate));
    details.issuedBy = CertificateParser::toString(X509_get_issuer_name(certificate));
    details.sha256 = digestHex(certificate, EVP_sha256());
    details.sha1 = digestHex(certificate, EVP_sha1());
    details.publicKey = readPublicKey(certificate);
    details.usage = readUsage(certificate);
    return details;
}

std::vector<std::string> CertificateContextImpl::generatePEMFromCertificateChain() const {
    std::vector<std::string> blocks;
    for (const auto& der : mDerChain) {
        X509Ptr certificate = decode(der);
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
