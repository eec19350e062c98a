/*
 * Renders a raw request as one structured log entry; headers, content type and body are left out
 * along with the real URI, and a field added to the struct stays unlogged until it is listed here.
 */
#include "Network/Requests/RawHttpRequest.h"

#include "Base/StringUtils.h"
#include "Core/StructuredLog.h"
#include "Network/Interfaces/NetworkHelpers.h"

namespace network {

std::string RawHttpRequest::toString(const std::string& message) const {
    return StructuredLog::LogEntry(message, {{"uri", "<redacted>"},
                                             {"method", httpMethodToString(method)},
                                             {"validateCertificates", StringUtils::fromBool(validateCertificates)},
                                             {"useClientCertificate", StringUtils::fromBool(useClientCertificate)},
                                             {"trackingId", trackingId}})
        .toString();
}

}  // namespace network
