/*
 * Takes the chain and host name by value and moves them into the record, avoiding a second copy.
 */
#include "OpenSSLHelpers/CertificateInfoEx.h"

#include <utility>

namespace cert {

CertificateInfoEx::CertificateInfoEx(Chain chain, std::string hostName, int64_t error, bool verified)
    : mChain(std::move(chain)), mHostName(std::move(hostName)), mError(error), mVerified(verified) {}

}  // namespace cert
