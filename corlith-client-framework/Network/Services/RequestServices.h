#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace corlith {
class ITimerManager;
}

namespace network {

class CommonHeaders;
class DnsCacheService;
class IMicroServices;
class ManagerEnd;
class NetworkState;
class OutstandingRequests;
class ProxyAuthentication;
class RequestTelemetry;
class SharedClients;
class TokenRefreshes;

// What every REST request and transfer is handed when its class is made: the services each
// step calls, every one owning its own state and lock. The request manager makes one, fills it
// and shares it, unchanged, with the classes it wires; a class holds it for as long as it
// lives, so a continuation that keeps its class alive keeps these alive too.
struct RequestServices {
    // Carried by every log line of the requests.
    std::string logContext;
    // The system's own test client: its tracking ids say so.
    bool itClient = false;
    // The most a REST answer's body may hold, in bytes.
    uint64_t restResponseLimit = 0;
    // Whether a new client may speak HTTP/2 (asked at each client's making).
    std::function<bool()> http2Enabled;

    // Ended by the manager's destructor: no caller's callback starts after it.
    std::shared_ptr<ManagerEnd> end;
    std::shared_ptr<IMicroServices> microServices;
    std::shared_ptr<corlith::ITimerManager> timerManager;
    std::shared_ptr<NetworkState> network;
    std::shared_ptr<DnsCacheService> dns;
    std::shared_ptr<OutstandingRequests> outstanding;
    std::shared_ptr<TokenRefreshes> refreshes;
    std::shared_ptr<ProxyAuthentication> proxies;
    std::shared_ptr<RequestTelemetry> telemetry;
    std::shared_ptr<SharedClients> clients;
    std::shared_ptr<CommonHeaders> headers;
};

}  // namespace network
