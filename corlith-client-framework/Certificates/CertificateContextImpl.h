#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Certificates/CertificateDetails.h"
#include "Certificates/CertificateDetailsReader.h"

namespace network {
struct certificate_info;
}

namespace cert {

class CertificateInfoEx;

// One server chain, parsed: a details record for every DER certificate that decodes, in chain
// order, beside the DER chain exactly as received. Undecodable entries are skipped with a Warn
// line; wasChainImported() tells whether every entry was read. Not for two threads at once.
class CertificateContextImpl {
public:
    using DerChain = std::vector<std::vector<unsigned char>>;

    // A null record is reported through the assertion hook and gives an empty chain.
    explicit CertificateContextImpl(const std::shared_ptr<network::certificate_info>& certificateInfo);
    explicit CertificateContextImpl(const std::shared_ptr<CertificateInfoEx>& certificateInfo);

    const std::vector<CertificateDetails>& certificates() const { return mCertificates; }
    const DerChain& derChain() const { return mDerChain; }
    // The chain is not empty and every certificate of it was parsed.
    bool wasChainImported() const { return mChainImported; }

    // Every certificate that decodes, as one PEM block each (marker lines and line breaks as
    // OpenSSL writes them); the others are skipped with a Warn line.
    std::vector<std::string> generatePEMFromCertificateChain() const;

    // Parsed details are kept per DER certificate for later chains; this forgets them all.
    static void clearDetailsCache();

    struct TestAPI {
        // How chains made from now on are read (quick unless set; details read in full are
        // neither taken from nor put into the cache). Any thread; chains being made at the time
        // may be read either way.
        static void setDecoding(CertificateDetailsReader::Decoding decoding);
    };

private:
    void parse(DerChain chain);

    std::vector<CertificateDetails> mCertificates;
    DerChain mDerChain;
    bool mChainImported = false;
};

}  // namespace cert
