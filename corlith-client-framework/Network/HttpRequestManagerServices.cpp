// What the request manager asks of its neighbours: the proxy manager, the network and request
// telemetry and the DNS cache. Every call is best effort: a neighbour that is missing or fails
// never changes a request's outcome.

#include <exception>

#include <cpprest/http_client.h>

#include "Certificates/CertificateContext.h"
#include "Core/Result.h"
#include "Network/DataTransferRequest.h"
#include "Network/HttpRequest.h"
#include "Network/HttpRequestManager.h"
#include "Network/HttpRequestManagerLog.h"

namespace network {

void HttpRequestManager::createDnsCache(const std::weak_ptr<ICoreFramework>&) {}

void HttpRequestManager::initDnsCache() {}

void HttpRequestManager::shutdownDnsCache() {}

void HttpRequestManager::reportHostFailure(const std::string&) {}

void HttpRequestManager::notifyDnsCacheOfNetworkChange() {}

void HttpRequestManager::applyDnsCachePolicy(bool, std::chrono::seconds, bool, bool) {}

void HttpRequestManager::lookUpProxy(const std::string&, std::function<void(const std::string&)> completion,
                                     const corlith::source::location&) {
    completion(std::string());
}

std::pair<std::string, std::string> HttpRequestManager::proxyCredentials(const std::string&) { return {}; }

bool HttpRequestManager::isProxyPromptOpen(const std::string&) { return false; }

void HttpRequestManager::recordProxyAuthScheme(const std::string&, const web::http::client::http_client_config&) {}

void HttpRequestManager::resetProxyIfNeeded(const std::string&, const std::string&, int) {}

void HttpRequestManager::reportCertificatePinning(const std::shared_ptr<cert::CertificateContext>&) {}

void HttpRequestManager::reportRequestTelemetry(const RestRequest&, uint64_t, int, const corlith::Result&) {}

void HttpRequestManager::reportFailureTelemetry(const HttpRequest&, int, bool, const std::string&) {}

void HttpRequestManager::reportFailureTelemetry(const DataTransferRequest&, int, bool, const std::string&) {}

void HttpRequestManager::stopRequestTelemetry() {}

}  // namespace network
