#include "Network/NetworkErrorClassification.h"

#include <openssl/err.h>
#include <openssl/ssl.h>


namespace network {
namespace {

constexpr int32_t kOtherSSLErrorType = 13;

// OpenSSL 3 packs the library and the reason only.
constexpr int sslReasonCode(int reason) { return static_cast<int>(ERR_PACK(ERR_LIB_SSL, 0, reason)); }

const int kCertificateVerifyFailed = sslReasonCode(SSL_R_CERTIFICATE_VERIFY_FAILED);
const int kUnexpectedEndOfStream = sslReasonCode(SSL_R_UNEXPECTED_EOF_WHILE_READING);
const int kInvalidStatusResponse = sslReasonCode(SSL_R_INVALID_STATUS_RESPONSE);

// The same failures in the older library's numbering (library, function and reason).
constexpr int kLegacyShortRead = 0x140000DB;
constexpr int kLegacyGetServerCertificateVerifyFailed = 0x14090086;
constexpr int kLegacyProcessServerCertificateVerifyFailed = 0x1416F086;
constexpr int kLegacyInvalidStatusResponse = 0x141BA148;

// What the HTTP library says when a name did not resolve; the 1 it then reports is the
// resolver's "host not found", not a TLS stream.
bool isResolveFailure(const std::string& message) {
    return message == "Error resolving address" || message == "Error resolving proxy address" ||
           message == "Failed to resolve address";
}

}  // namespace

int32_t getSSLErrorType(int code) {
    if (code == kCertificateVerifyFailed || code == kLegacyProcessServerCertificateVerifyFailed) return 9;
    if (code == kLegacyGetServerCertificateVerifyFailed) return 10;
    if (code == kUnexpectedEndOfStream || code == kLegacyShortRead) return 11;
    if (code == kInvalidStatusResponse || code == kLegacyInvalidStatusResponse) return 12;
    return kOtherSSLErrorType;
}

bool isSSLError(int code) { return getSSLErrorType(code) != kOtherSSLErrorType; }

int transportErrorCode(int libraryCode, const std::string& message, bool overTls) {
    if (overTls && libraryCode == 1 && !isResolveFailure(message)) return kUnexpectedEndOfStream;
    return libraryCode;
}

}  // namespace network
