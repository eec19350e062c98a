#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "Core/Guid.h"
#include "Core/NetworkEvent.h"
#include "Core/SourceLocation.h"
#include "Network/Interfaces/NetworkCallbacks.h"

namespace network {

struct DataTransferRequest;
struct RawHttpRequest;
struct RestRequest;

// The one gateway of the framework's HTTP traffic. Every operation returns without waiting
// for the network; every callback (REST outcomes, transfer and upload progress and outcomes,
// raw headers, data and outcomes, a request's certificate and cipher callbacks and the pinning
// check with its telemetry) runs on a thread of the transport's completion pool
// ("transport-done"), on its ordinary lane, one at a time and in order for one request, never
// on one of the transport's I/O threads ("transport-io"), so a callback may block or send and
// wait for another request, however many callbacks do so at once: the pool adds a thread
// whenever none of its threads has taken waiting work for 20 ms, with no bound but the
// system's on the threads a process may start. What a request needs to end (the handling of
// its answer, failure or time-out, a transfer's body's end), a delayed retry and a token
// refresh's time-out run on the pool's lane served first, which calls no caller code and does
// not wait behind callbacks that hold threads: it waits only for other work served first, and
// 2 ms for an added thread when none comes free. The callback that reports such an end runs on
// the ordinary lane after the request's earlier callbacks, and waits for its own thread there
// behind held ones when the lane served first is busy or an earlier callback waits. Code
// of the caller's own that holds threads of the default task pool (its tasks, its timers)
// holds none of this up.
// Early refusals call back on the caller's thread before the operation returns. A callback that throws is
// logged and otherwise ignored. After shutdown, new requests and those still in flight end
// with a cancelled response; once the manager's destruction has begun no pending callback
// starts (one already running finishes), and what was in flight is cancelled and sends
// nothing more.
class IHttpRequestManager {
public:
    // Tells the watcher of the network debugger about one exchange: method, URL, headers,
    // body, status and response body.
    using NetworkDebugger = std::function<void(const std::string& method, const std::string& url,
                                               const std::map<std::string, std::string>& headers,
                                               const std::string& body, int status, const std::string& response)>;

    virtual ~IHttpRequestManager() = default;

    virtual void init() = 0;
    // Sends the request under the retry, token and proxy policy; `callback` gets the final
    // response once. Returns the id to cancel it by.
    virtual corlith::guid httpRestRequest(const RestRequest& request, const RestResponseCallback& callback,
                                          const corlith::source::location& location) = 0;
    // True when a request waiting for its retry or its token refresh, or one in flight, was
    // found and cancelled. A waiting one is answered here with the cancelled response and is
    // never sent again; one in flight gets the transport's cancellation as its answer.
    virtual bool attemptToCancelRequest(const corlith::guid& cancellationId) = 0;
    virtual void downloadContentToMemory(const DataTransferRequest& request, const TransferCallback& callback,
                                         const corlith::source::location& location) = 0;
    virtual void downloadContentToFile(const DataTransferRequest& request, const TransferCallback& callback,
                                       const corlith::source::location& location) = 0;
    virtual void rawHttpRequest(const RawHttpRequest& request, RawHeadersCallback headersCallback,
                                RawDataCallback dataCallback, const corlith::source::location& location) = 0;
    virtual void uploadContentFromMemory(const DataTransferRequest& request, const UploadCallback& callback,
                                         const corlith::source::location& location) = 0;
    virtual void uploadContentFromFile(const DataTransferRequest& request, const UploadCallback& callback,
                                       const corlith::source::location& location) = 0;
    virtual void clearSharedHTTPClients() = 0;
    // Refuses new requests, answers those waiting for a retry or a token refresh with the
    // cancelled response and cancels those in flight.
    virtual void shutdown() = 0;
    virtual void registerNetworkDebugger(const NetworkDebugger& debugger) = 0;
    virtual void onNetworkEventHappened(NetworkEvent event) = 0;
    // Whether the network was lost at or after that UTC time (milliseconds), or has not come
    // back since.
    virtual bool wasDisconnectedSince(int64_t utcMilliseconds) = 0;
    // True when no request is outstanding (the callback is then dropped); otherwise false,
    // and the callback is called with true once the last one finishes.
    virtual bool prepareForSuspension(const CallerFunction<void(bool)>& callback) = 0;
    virtual void addCustomHeaders(const std::map<std::string, std::string>& headers) = 0;
    virtual void removeCustomHeaders(const std::map<std::string, std::string>& headers) = 0;
    virtual void setDNSCachePolicy(bool enabled, std::chrono::seconds timeToLive, bool persistencyEnabled,
                                   bool detailedLoggingEnabled) = 0;
    // Called when a request carrying the product token fails for DNS or a time-out. Set it
    // before requests are sent.
    virtual void setBlockedCallback(const CallerFunction<void()>& callback) = 0;
};

}  // namespace network
