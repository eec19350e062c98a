/*
 * Reduces transport and TLS failures to fixed numbers for classification. transportErrorCode turns
 * an error and its category into one int, and getSSLErrorType sorts such a code into types 9 to
 * 13, of which isSSLError accepts 9 to 12. Both functions share the constant for an unexpected end
 * of stream, so a cut TLS stream comes out as type 11.
 */
#include "Network/Interfaces/NetworkErrorClassification.h"

#include <cerrno>
#include <cstring>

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
// The low 12 bits hold the reason, 0x086 here and in the next constant. The two differ only in the
// function part, which is what separates type 10 from type 9.
constexpr int kLegacyGetServerCertificateVerifyFailed = 0x14090086;
constexpr int kLegacyProcessServerCertificateVerifyFailed = 0x1416F086;
constexpr int kLegacyInvalidStatusResponse = 0x141BA148;

constexpr int kResolutionFailure = 1;
constexpr int kUnnamedFailure = 65534;

// Compares names because std::error_category objects are equal only when they are the same object,
// and the I/O library brings its own.
bool inCategory(const std::error_code& error, const char* name) {
    return std::strcmp(error.category().name(), name) == 0;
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

int transportErrorCode(const std::error_code& error) {
    if (!error || error.category() == std::system_category() || error.category() == std::generic_category()) {
        return error.value();
    }
    // The I/O library's categories (and its own system and generic ones), by their names.
    if (inCategory(error, "system") || inCategory(error, "generic")) return error.value();
    // The error's own value is dropped: every error of this category gets the one code.
    if (inCategory(error, "asio.ssl.stream")) return kUnexpectedEndOfStream;
    if (inCategory(error, "asio.ssl")) return error.value();
    // Other values of this category fall through to 65534.
    if (inCategory(error, "asio.misc") && error.value() == 2) return ECONNABORTED;
    if (inCategory(error, "asio.netdb") || inCategory(error, "asio.addrinfo")) return kResolutionFailure;
    return kUnnamedFailure;
}

}  // namespace network
