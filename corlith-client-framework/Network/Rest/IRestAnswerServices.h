#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Core/SourceLocation.h"
#include "Network/Interfaces/RequestStatus.h"

namespace corlith {
class Result;
}

namespace network {

class HttpRequest;
class RestRequest;
struct DataTransferRequest;

// What the answers of requests (RestAnswers) ask of the request manager that owns them: the
// disconnection record, telemetry, the endpoint catalogue, the shared clients and the proxy
// manager's credential prompt. Called on the thread of the answer being handled; each is best
// effort and changes no request's outcome by throwing.
class IRestAnswerServices {
public:
    virtual ~IRestAnswerServices() = default;

    // The owner, weakly: a continuation locks it before it touches the answers it owns, and
    // does nothing once it is gone.
    virtual std::weak_ptr<IRestAnswerServices> weakAnswerServices() = 0;
    virtual bool wasDisconnectedSince(int64_t utcMilliseconds) = 0;
    virtual void reportFailureTelemetry(const HttpRequest& request, int errorCode, bool force,
                                        const std::string& errorText, int endpointErrorCode = 0,
                                        const std::string& proxyAuthenticate = std::string()) = 0;
    virtual void reportFailureTelemetry(const DataTransferRequest& request, int errorCode, bool force,
                                        const std::string& errorText) = 0;
    virtual void reportRequestTelemetry(const RestRequest& request, uint64_t bytes, RequestStatus status,
                                        const corlith::Result& result) = 0;
    // Tells the catalogue that the request's endpoint failed.
    virtual void notifyEndpointFailure(const HttpRequest& request) = 0;
    virtual void clearSharedHTTPClients() = 0;
    // Counts a 407 that may lead to a credential prompt.
    virtual void countProxyAuthenticationRequired(const corlith::source::location& location) = 0;
    // Asks whether a repeat through the proxy may carry credentials; `answer` gets the decision
    // later, on the proxy manager's thread. False (refused, `answer` never called) when nothing
    // could be asked.
    virtual bool askForProxyCredentials(const std::string& proxyAddress, const std::string& proxyAuthenticate,
                                        bool hadCredentials, std::function<void(bool)> answer,
                                        const corlith::source::location& location) = 0;
};

}  // namespace network
