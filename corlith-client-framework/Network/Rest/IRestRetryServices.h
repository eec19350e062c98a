#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Core/SourceLocation.h"
#include "Network/Interfaces/NetworkCallbacks.h"
#include "Network/Interfaces/NetworkTypes.h"

namespace corlith {
class Result;
}

namespace network {

class HttpRequest;

// What the waits of failed REST requests (RestRetries) ask of the request manager that owns
// them: the re-send, a fresh client and the disconnection record. Called on the thread that
// ends a wait (a pool task of the timer manager, the authentication manager's, or a cancelling
// caller's).
class IRestRetryServices {
public:
    virtual ~IRestRetryServices() = default;

    // The owner, weakly: a timer or a refresh's answer locks it before it touches the retries
    // it owns, and does nothing once it is gone.
    virtual std::weak_ptr<IRestRetryServices> weakRetryServices() = 0;
    virtual bool wasDisconnectedSince(int64_t utcMilliseconds) = 0;
    // Sends the request again; it keeps its ids, counters and URLs.
    virtual void httpRestRequest(const HttpRequest& request, const RestResponseCallback& callback,
                                 const corlith::source::location& location) = 0;
    // Forgets every client kept for the base URL and token kind.
    virtual void removeSharedClient(const std::string& baseUrl, RequestToken token) = 0;
};

}  // namespace network
