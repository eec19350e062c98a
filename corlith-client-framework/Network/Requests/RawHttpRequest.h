#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "Network/Interfaces/CallerFunction.h"
#include "Network/Interfaces/HttpRequestConfig.h"
#include "Network/Interfaces/NetworkTypes.h"

namespace network {

// An arbitrary HTTP request whose response goes back to the caller unprocessed: no status
// policy, retries, token refresh or redirects. A plain value; every continuation of a request
// holds its own copy.
struct RawHttpRequest {
    HttpMethod method = HttpMethod::Get;
    // The absolute URL, used whole as the request URI.
    std::string uri;
    // Attached only when not empty.
    std::string body;
    std::string contentType;
    std::map<std::string, std::string> headers;
    // 0, 1 or 2; at 2 the request telemetry hides the host, the action and the body size.
    uint32_t urlLoggingLevel = 0;
    // Names the request in log texts; not sent as a header.
    std::string trackingId;
    bool validateCertificates = true;
    bool useClientCertificate = false;
    // Read the body one byte at a time instead of in 64 KiB chunks.
    bool readByteByByte = false;
    RequestToken requestToken = RequestToken::HalvoBrumo;
    bool requestCompressedResponse = false;
    // Decides on the server's certificate chain when set: asked once per new connection, after
    // its TLS handshake and before the request goes out, on a completion thread of the ordinary
    // lane like every other callback (never on a "transport-io" thread, nor where the manager's
    // own steps are served first), so it may block; the request waits for it within its time-out.
    // Never asked after the request's final report, nor once the manager was shut down.
    CallerFunction<bool(const std::shared_ptr<certificate_info>&)> certificateCallback;

    // The request's log line: `message` with the method, the two certificate switches and the
    // tracking id. The URI is always written "<redacted>": its query may carry signed tokens.
    std::string toString(const std::string& message) const;
};

}  // namespace network
