#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace cert {

// A server's certificate chain as the certificate layer passes it around: the DER
// certificates (leaf first), the host they were presented for, the certificate error that
// came with them and whether the platform's trust evaluation accepted them. Immutable.
class CertificateInfoEx {
public:
    using Chain = std::vector<std::vector<unsigned char>>;

    CertificateInfoEx(Chain chain, std::string hostName, int64_t error, bool verified);

    Chain getCertificateChain() const { return mChain; }
    std::string getHostName() const { return mHostName; }
    // The error value itself, not a yes/no: callers report it.
    int64_t hasCertificateError() const { return mError; }
    bool isVerified() const { return mVerified; }

private:
    Chain mChain;
    std::string mHostName;
    int64_t mError = 0;
    bool mVerified = false;
};

}  // namespace cert
