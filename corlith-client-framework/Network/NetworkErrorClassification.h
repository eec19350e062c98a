#pragma once

#include <cstdint>
#include <string>

namespace network {

// How the request manager classifies the TLS error codes of failed exchanges (OpenSSL's packed
// error codes), beside the client errors of Core/NetworkClientErrors.h, and the code under
// which it classifies a failure the HTTP library reported. The numbers these functions answer
// leave the process in telemetry and never change. Callable from any thread.

// The kind of a TLS failure: 9 the server's certificate failed verification, 11 the stream
// ended without the TLS close (a truncated read), 12 the server's stapled OCSP answer was
// invalid; 10 the same verification failure as 9 in the older library's numbering; 13 for
// every other code.
int32_t getSSLErrorType(int code);
bool isSSLError(int code);

// The code under which a failure the HTTP library reported is classified. The library hands
// over only the number of the error, without its category, and a TLS stream cut short comes
// as 1, the number of a permission error: over TLS (outside a resolve) it becomes the TLS
// library's "unexpected end of stream" code, so it reads as a truncated TLS stream and never
// as EPERM. Every other code is kept.
int transportErrorCode(int libraryCode, const std::string& message, bool overTls);

}  // namespace network
