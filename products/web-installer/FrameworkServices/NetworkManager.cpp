/*
 * Passes requests on to the request manager and keeps count of the REST ones, so that shutdown can
 * wait for them. A RequestTracker travels inside each wrapped callback: its construction raises
 * the shared count, and its destruction with the last copy of the callback lowers the count and
 * wakes the waiter at zero. Downloads and raw requests go through uncounted. Wrapped callbacks
 * hold the manager weakly, so a std::shared_ptr must own it for REST responses to reach their
 * callers.
 */
#include "products/web-installer/FrameworkServices/NetworkManager.h"

#include <map>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <cpprest/json.h>

#include "Core/LogMacros.h"
#include "Core/Result.h"
#include "Network/Interfaces/IHttpRequestManager.h"
#include "Network/Interfaces/RegionInfo.h"
#include "Network/Interfaces/RestResponse.h"
#include "Network/Requests/DataTransferRequest.h"
#include "Network/Requests/RawHttpRequest.h"
#include "Network/Requests/RestRequest.h"
#include "Utilities/ServiceAddressSetting.h"

namespace webinstaller {

// Shares ownership of the counter, so a callback that outlives the manager can still count down.
NetworkManager::RequestCounter::RequestTracker::RequestTracker(std::shared_ptr<RequestCounter> counter)
    : mCounter(std::move(counter)) {
    mCounter->mCount.fetch_add(1);
}

NetworkManager::RequestCounter::RequestTracker::~RequestTracker() {
    // Under the mutex, so the wake-up cannot fall between the waiter's test and its sleep.
    std::lock_guard<std::mutex> lock(mCounter->mMutex);
    // fetch_sub returns the value before the subtraction: 1 gives 0 and wakes the waiters, 3 gives
    // 2 and wakes nobody.
    if (mCounter->mCount.fetch_sub(1) - 1 <= 0) mCounter->mIdle.notify_all();
}

bool NetworkManager::RequestCounter::waitUntilIdle(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mMutex);
    // Returns true at once when nothing is outstanding, and false only if the limit passes with
    // the count still above 0.
    return mIdle.wait_for(lock, limit, [this] { return mCount.load() <= 0; });
}

NetworkManager::NetworkManager(const corlith::handle<ICoreFramework>& coreFramework,
                               std::shared_ptr<network::IHttpRequestManager> requestManager)
    : NetworkManager(coreFramework, std::move(requestManager), ShutdownTimings()) {}

NetworkManager::NetworkManager(const corlith::handle<ICoreFramework>& coreFramework,
                               std::shared_ptr<network::IHttpRequestManager> requestManager, ShutdownTimings timings)
    : mCoreFramework(coreFramework),
      mRequestManager(std::move(requestManager)),
      mRequestCounter(std::make_shared<RequestCounter>()),
      mTimings(timings) {
    if (!mRequestManager) throw std::invalid_argument("NetworkManager needs a request manager");
}

NetworkManager::~NetworkManager() = default;

bool NetworkManager::initialize() { return true; }

void NetworkManager::start() {}

bool NetworkManager::shutdown(const std::function<void()>&) {
    // Used for the log only; requests may start or end before the wait tests the count itself.
    const int32_t outstanding = mRequestCounter->count();
    if (outstanding > 0) {
        CORLITH_LOG_INFO("Waiting for " << outstanding << " outstanding requests before shutting down the network");
    }
    if (!mRequestCounter->waitUntilIdle(mTimings.outstandingRequestsWait)) {
        CORLITH_LOG_WARN("Shutting down the network with " << mRequestCounter->count()
                                                           << " requests still outstanding");
    }
    // Runs whether or not the wait succeeded, so requests that never finish cannot stretch the
    // wait beyond its limit.
    mRequestManager->shutdown();
    std::this_thread::sleep_for(mTimings.settleTime);
    return true;
}

bool NetworkManager::isInitialized() const { return true; }

void NetworkManager::suspend() {}

std::string_view NetworkManager::getComponentName() const { return kComponentName; }

void NetworkManager::resume() {}

corlith::guid NetworkManager::httpRestRequest(const network::RestRequest& request,
                                              const network::RestResponseFunction& callback,
                                              const corlith::source::location& location) {
    // Held by a shared pointer because std::function copies its target: the count must fall once,
    // when the last copy goes, even if the callback never ran.
    auto tracker = std::make_shared<RequestCounter::RequestTracker>(mRequestCounter);
    std::weak_ptr<NetworkManager> weakSelf = weak_from_this();
    network::RestResponseFunction wrapper = [weakSelf, tracker, callback](const network::RestResponse& response) {
        std::shared_ptr<NetworkManager> self = weakSelf.lock();
        // Once the manager is gone, the response is dropped without a call. Otherwise self keeps
        // the manager alive while the callback runs.
        if (!self || !callback) return;
        callback(response);
    };
    return mRequestManager->httpRestRequest(request, wrapper, location);
}

bool NetworkManager::attemptToCancelRequest(const corlith::guid& cancellationId) {
    return mRequestManager->attemptToCancelRequest(cancellationId);
}

bool NetworkManager::isNonAuthenticated() { return true; }

std::string NetworkManager::getServiceCatalogueUrl(network::MicroService, const std::string&) { return std::string(); }

std::string NetworkManager::regionServiceUrl() {
    const std::optional<std::string> setting = ServiceAddressSetting::read(kRegionServiceSettingKey);
    if (!setting) return std::string();
    // Only the origin that httpsOrigin yields is used; kRegionPath supplies the path. A missing
    // setting and one without such an origin both end as empty text, which fetchRegionInfo tests
    // for.
    const std::optional<std::string> origin = ServiceAddressSetting::httpsOrigin(*setting);
    return origin ? *origin + kRegionPath : std::string();
}

// The callback runs only after an error-free response with a JSON body. Without a usable setting,
// after a failed request or once the manager is destroyed it gets no call, so callers must not
// block on it.
void NetworkManager::fetchRegionInfo(const network::RegionInfoCallback& callback) {
    const std::string url = regionServiceUrl();
    if (url.empty()) {
        CORLITH_LOG_WARN("No region lookup: the setting " << kRegionServiceSettingKey
                                                          << " does not hold an https origin");
        return;
    }
    network::RestRequest request(network::HttpMethod::Get, url, std::string(), web::json::value::null(),
                                 std::map<std::string, std::string>(), std::vector<uint16_t>());
    request.verifySSLCertificatePinning = false;

    auto tracker = std::make_shared<RequestCounter::RequestTracker>(mRequestCounter);
    std::weak_ptr<NetworkManager> weakSelf = weak_from_this();
    network::RestResponseFunction wrapper = [weakSelf, tracker, callback](const network::RestResponse& response) {
        std::shared_ptr<NetworkManager> self = weakSelf.lock();
        if (!self || response.errorHappened() || !response.hasJson()) return;
        const web::json::value body = response.json();
        network::RegionInfo info;
        // at throws for a missing key and as_string for a value of another type, hence the test
        // first. For a body such as {"x":1}, countryCode keeps its default and the callback still
        // gets a successful result.
        if (body.is_object() && body.has_string_field(kCountryCodeKey)) {
            info.countryCode = body.at(kCountryCodeKey).as_string();
        }
        if (callback) callback(info, corlith::Result::SuccessfulResult(0));
    };
    mRequestManager->httpRestRequest(request, wrapper, CORLITH_LOCATION);
}

void NetworkManager::downloadContentToFile(const network::DataTransferRequest& request,
                                           const network::TransferFunction& callback,
                                           const corlith::source::location& location) {
    // Neither counted nor wrapped: shutdown does not wait for it, and nothing here ties the
    // callback to this manager's lifetime, so the callback must itself guard what it uses.
    mRequestManager->downloadContentToFile(request, callback, location);
}

void NetworkManager::downloadContentToMemory(const network::DataTransferRequest& request,
                                             const network::TransferFunction& callback,
                                             const corlith::source::location& location) {
    mRequestManager->downloadContentToMemory(request, callback, location);
}

void NetworkManager::rawHttpRequest(const network::RawHttpRequest& request, network::RawHeadersFunction headersCallback,
                                    network::RawDataFunction dataCallback, const corlith::source::location& location) {
    mRequestManager->rawHttpRequest(request, std::move(headersCallback), std::move(dataCallback), location);
}

int32_t NetworkManager::outstandingRequestCount() const { return mRequestCounter->count(); }

}  // namespace webinstaller
