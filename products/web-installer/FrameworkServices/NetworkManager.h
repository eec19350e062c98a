#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "Core/Handle.h"
#include "Network/Interfaces/INetworkManager.h"

class ICoreFramework;

namespace network {
class IHttpRequestManager;
}

namespace webinstaller {

// The installer's network manager: a thin layer over the framework's request manager. It
// forwards REST requests, downloads, raw requests and cancellations, asks the region service
// for the country, and counts the REST requests that are outstanding (the region lookup
// among them) so that shutdown can wait for them. Downloads and raw requests are not counted,
// so a running download is never waited for.
//
// A REST request counts from the call until the request manager lets go of its callback
// (after the final answer, or when it drops the request). The caller's callback is called
// only while this object still exists.
//
// Must be owned by a std::shared_ptr. Any thread may call the forwarding operations; no lock
// of this object is held while a caller's callback runs.
class NetworkManager : public network::INetworkManager, public std::enable_shared_from_this<NetworkManager> {
public:
    // How long shutdown waits for outstanding REST requests, and how long it then lets the
    // request manager's cancellations settle.
    struct ShutdownTimings {
        std::chrono::milliseconds outstandingRequestsWait{5000};
        std::chrono::milliseconds settleTime{3000};
    };

    // The counted requests. A tracker is shared by every copy of one request's callback: made,
    // it adds one; when its last copy goes, it takes one off and wakes the shutdown wait.
    class RequestCounter {
    public:
        class RequestTracker {
        public:
            explicit RequestTracker(std::shared_ptr<RequestCounter> counter);
            ~RequestTracker();
            RequestTracker(const RequestTracker&) = delete;
            RequestTracker& operator=(const RequestTracker&) = delete;

        private:
            // Shared, so that a callback the request manager keeps past this object's life
            // still has a counter to take its one off.
            std::shared_ptr<RequestCounter> mCounter;
        };

        int32_t count() const { return mCount.load(); }
        // Waits until no request is counted or the time is up; true when none is left.
        bool waitUntilIdle(std::chrono::milliseconds limit);

    private:
        std::atomic<int32_t> mCount{0};
        std::mutex mMutex;
        std::condition_variable mIdle;
    };

    static constexpr std::string_view kComponentName = "NetworkManager";
    // The setting that holds the region service's origin ("https://host[:port]"), read like
    // the other service addresses: the user's defaults over the installer bundle's
    // information list. Only https is accepted.
    static constexpr const char* kRegionServiceSettingKey = "RegionServiceOrigin";
    static constexpr const char* kRegionPath = "/v1/region";
    static constexpr const char* kCountryCodeKey = "countryCode";

    // Throws std::invalid_argument without a request manager.
    NetworkManager(const corlith::handle<ICoreFramework>& coreFramework,
                   std::shared_ptr<network::IHttpRequestManager> requestManager);
    NetworkManager(const corlith::handle<ICoreFramework>& coreFramework,
                   std::shared_ptr<network::IHttpRequestManager> requestManager, ShutdownTimings timings);
    ~NetworkManager() override;
    NetworkManager(const NetworkManager&) = delete;
    NetworkManager& operator=(const NetworkManager&) = delete;

    // IComponent.
    bool initialize() override;
    void start() override;
    // Waits for the outstanding REST requests (at most outstandingRequestsWait), shuts the
    // request manager down, which cancels what is still in flight, then blocks for settleTime.
    // The completion is not called. Returns true.
    bool shutdown(const std::function<void()>& completion) override;
    bool isInitialized() const override;
    void suspend() override;
    std::string_view getComponentName() const override;
    void resume() override;

    // INetworkManager.
    corlith::guid httpRestRequest(const network::RestRequest& request, const network::RestResponseFunction& callback,
                                  const corlith::source::location& location) override;
    bool attemptToCancelRequest(const corlith::guid& cancellationId) override;
    // True: requests go out without a signed-in user.
    bool isNonAuthenticated() override;
    // Empty: the installer has no service catalogue.
    std::string getServiceCatalogueUrl(network::MicroService service, const std::string& defaultUrl) override;
    // GET kRegionPath of the region service, certificate pinning off. The callback gets the
    // "countryCode" text of a JSON answer (empty when the field is missing or not a text) and
    // a successful result; a failed lookup, a non-JSON answer, or no configured region
    // service gives no call at all.
    void fetchRegionInfo(const network::RegionInfoCallback& callback) override;
    void downloadContentToFile(const network::DataTransferRequest& request, const network::TransferFunction& callback,
                               const corlith::source::location& location) override;
    void downloadContentToMemory(const network::DataTransferRequest& request, const network::TransferFunction& callback,
                                 const corlith::source::location& location) override;
    void rawHttpRequest(const network::RawHttpRequest& request, network::RawHeadersFunction headersCallback,
                        network::RawDataFunction dataCallback, const corlith::source::location& location) override;

    // The REST requests counted now.
    int32_t outstandingRequestCount() const;
    // The region service's "/v1/region" URL from the setting; empty when it is missing or not
    // a plain https origin.
    static std::string regionServiceUrl();

private:
    const corlith::handle<ICoreFramework> mCoreFramework;
    const std::shared_ptr<network::IHttpRequestManager> mRequestManager;
    const std::shared_ptr<RequestCounter> mRequestCounter;
    const ShutdownTimings mTimings;
};

}  // namespace webinstaller
