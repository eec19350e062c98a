/*
 * Finds the proxy for a URL and caches the answers in two maps: mProbeIds leads from a normalised
 * address and priority to a record id, and mRecords from that id to a list of proxies with a
 * current position. A look-up reads the maps first and asks the client on a miss, as a task or,
 * for the synchronous call, in place. Reported failures move a record to its next proxy or drop
 * it, and refresh asks again for the cached addresses one by one. The maps are used under
 * AnswersStay or AnswersChange, and the client and callbacks are called outside these locks.
 */
#include "Network/Proxies/ProxyManager.h"

#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include <cpprest/http_client.h>

#include "Base/StringUtils.h"
#include "Core/ICoreFramework.h"
#include "Core/ICorlithClient.h"
#include "Core/ISettingsProvider.h"
#include "Core/LogMacros.h"
#include "Core/NetworkClientErrors.h"
#include "Core/ThreadUtilities.h"
#include "Core/TimeUtils.h"
#include "Network/Tasks/TaskManager.h"
#include "Utilities/UriUtils.h"

namespace network {

namespace {

constexpr const char* kDisableClearSystemProxyCacheFlag = "disable-clear-system-proxy-cache";

}  // namespace

std::string normalizeLookupAddress(const std::string& address) {
    UriUtils::UriDetails details;
    if (!UriUtils::decomposeUri(address, details)) return address;
    // Scheme and host alone: the builder lower-cases both and the path is the root.
    const UriUtils::UriDetails hostOnly(details.scheme, details.host, 0, "/", {});
    std::string normalised;
    if (!UriUtils::composeUri(hostOnly, normalised)) return address;
    return normalised;
}

// Rethrows whatever the function throws as a std::runtime_error whose text adds who passed the
// function in and where it was called. The original exception type is lost, so callers can only
// catch the general one. An empty function is skipped.
void tryCallFunc(const std::function<void()>& function, const corlith::source::location& callerLocation,
                 const corlith::source::location& managerLocation) {
    if (!function) return;
    try {
        function();
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string(e.what()) + " at " + callerLocation.to_string() + " invoked at " +
                                 managerLocation.to_string());
    } catch (...) {
        throw std::runtime_error("Unknown Exception at " + callerLocation.to_string() + " invoked at " +
                                 managerLocation.to_string());
    }
}

// The value is copied into the closure so that tryCallFunc, which takes a function without
// arguments, can run it and add the two locations to a failure.
void callProxyFunc(const std::function<void(const std::string&)>& function, const std::string& value,
                   const corlith::source::location& callerLocation, const corlith::source::location& managerLocation) {
    if (!function) return;
    tryCallFunc([function, value] { function(value); }, callerLocation, managerLocation);
}

void callProxyAuthCallback(const std::function<void(bool)>& function, bool value,
                           const corlith::source::location& callerLocation,
                           const corlith::source::location& managerLocation) {
    if (!function) return;
    tryCallFunc([function, value] { function(value); }, callerLocation, managerLocation);
}

void callProxyAuthCallbackFunction(const std::function<void(const std::string&)>& function, const std::string& value,
                                   const corlith::source::location& callerLocation,
                                   const corlith::source::location& managerLocation) {
    callProxyFunc(function, value, callerLocation, managerLocation);
}

// A null task manager is replaced by a new one, so the methods that post steps use mTaskManager
// without a test.
ProxyManager::ProxyManager(const corlith::handle<ICoreFramework>& coreFramework, PromptFunction promptFunction,
                           std::shared_ptr<TaskManager> taskManager)
    : mPromptFunction(CallerLane::failingWhereCallerCodeRuns(std::move(promptFunction))),
      mCoreFramework(coreFramework),
      mTaskManager(taskManager ? std::move(taskManager) : std::make_shared<TaskManager>("ProxyManager")) {}

ProxyManager::~ProxyManager() = default;

// Kept apart from the constructor because shared_from_this needs an object already owned by a
// shared_ptr; called earlier it throws std::bad_weak_ptr.
void ProxyManager::init() {
    std::shared_ptr<ICoreFramework> core = mCoreFramework.lockOrThrow();
    core->registerCallback(shared_from_this());
}

// A failed configuration leaves the flag as it was, so a failure after a success does not take
// readiness back.
void ProxyManager::onConfigReady(bool success) {
    if (!success) return;
    AnswersChange lock(*this);
    mConfigReady = true;
}

bool ProxyManager::isConfigReady() {
    AnswersStay lock(*this);
    return mConfigReady;
}

// The callback may run before this method returns: with an empty address for an empty URL, or with
// the cached address on a hit. Only a miss goes to a task. A caller must therefore not hold a lock
// that its callback also takes.
void ProxyManager::getWebProxyAddress(const std::string& url, const ProxyCallback& callback, ProxyPriority priority,
                                      const corlith::source::location& location) {
    if (!callback) return;
    if (url.empty()) {
        callProxyFunc(callback, std::string(), location, CORLITH_LOCATION);
        return;
    }
    if (std::optional<ProxyEntry> cached = getCached(url, priority)) {
        callProxyFunc(callback, cached->address, location, CORLITH_LOCATION);
        return;
    }
    lookUpLater(url, callback, priority, location);
}

void ProxyManager::lookUpLater(const std::string& url, const ProxyCallback& callback, ProxyPriority priority,
                               const corlith::source::location& location) {
    // The queued step holds only a weak pointer, so it does not keep the manager alive. If the
    // manager is gone by the time the step runs, the callback is not called.
    std::weak_ptr<ProxyManager> weak = weak_from_this();
    auto body = [weak, url, priority, callback, location] {
        std::shared_ptr<ProxyManager> self = weak.lock();
        if (!self) return;
        ThreadUtilities::ScopedThreadName threadName(location);
        const std::string address = self->_getWebProxyAddressFromPlatform(url, priority);
        callProxyFunc(callback, address, location, CORLITH_LOCATION);
    };
    // A request waits for this answer: when the task cannot run it goes direct rather than
    // never hearing back.
    auto onCancelled = [weak, callback, location] {
        if (weak.expired()) return;
        callProxyFunc(callback, std::string(), location, CORLITH_LOCATION);
    };
    // Both closures captured `callback` by copy, so it can still be called here after they were
    // moved away.
    if (!mTaskManager->postOwnStep("ProxyManager lookup", std::move(body), std::move(onCancelled), CORLITH_LOCATION)) {
        CORLITH_LOG_DEBUG("Proxy lookup refused by the stopped task manager; answering no proxy");
        callProxyFunc(callback, std::string(), location, CORLITH_LOCATION);
    }
}

// A miss asks the client on the calling thread, which is blocked until the answer is there.
std::string ProxyManager::getWebProxyAddressSync(const std::string& url) {
    if (url.empty()) return std::string();
    if (std::optional<ProxyEntry> cached = getCached(url, ProxyPriority::Normal)) return cached->address;
    return _getWebProxyAddressFromPlatform(url, ProxyPriority::Normal);
}

// Follows probe, record and current proxy in turn; a gap at any of the three is a miss and leads
// to a new look-up. The result is a copy, so the caller can read it without the lock.
std::optional<ProxyEntry> ProxyManager::getCached(const std::string& url, ProxyPriority priority) {
    if (url.empty()) return std::nullopt;
    const std::string normalised = normalizeLookupAddress(url);
    if (normalised.empty()) return std::nullopt;
    AnswersStay lock(*this);
    auto probe = mProbeIds.find(ProbeId{normalised, priority});
    if (probe == mProbeIds.end()) return std::nullopt;
    auto record = mRecords.find(probe->second);
    if (record == mRecords.end()) return std::nullopt;
    ProxyEntry* current = record->second->current();
    if (!current) return std::nullopt;
    // Marks this proxy as handed out. resetProxyIfNeeded moves past a proxy only when it carries
    // this mark.
    current->used = true;
    return *current;
}

// Asks the client and passes its list to getStatusForProxy, which picks the entry for this key.
// Any exception on the way is logged and becomes an empty address, so a failed query looks like
// "no proxy" to callers.
std::string ProxyManager::_getWebProxyAddressFromPlatform(const std::string& url, ProxyPriority priority) {
    const std::string normalised = normalizeLookupAddress(url);
    CORLITH_LOG_DEBUG("About to request proxy for address for the probe address");
    try {
        std::shared_ptr<ICorlithClient> client = mCoreFramework.lockOrThrow()->getClient();
        if (!client) throw std::runtime_error("the core framework has no client");
        // Asked without the mutex: the client may take its time or call back into us.
        const Proxy::SystemProxyInfo answer = client->getSystemProxyInfo(normalised);
        const std::vector<std::string> addresses = answer.getSystemProxyAddresses();
        {
            // The raw answer is kept before an entry is chosen, so getSystemProxyInfo shows it
            // even when no proxy comes out of it.
            AnswersStay lock(*this);
            mLastSystemProxyInfo = answer;
        }
        std::optional<ProxyEntry> entry = getStatusForProxy(normalised, addresses, priority);
        return entry ? entry->address : std::string();
    } catch (const std::exception& e) {
        CORLITH_LOG_WARN("An exception was thrown while getting a proxy for probe address: " << e.what());
    } catch (...) {
        CORLITH_LOG_WARN("An exception was thrown while getting a proxy for probe address");
    }
    return std::string();
}

Proxy::SystemProxyInfo ProxyManager::getSystemProxyInfo() {
    AnswersStay lock(*this);
    return mLastSystemProxyInfo;
}

bool ProxyManager::isProxyResetErrorCode(int32_t errorCode) { return isProxyFailoverError(errorCode); }

// Reacts to a failure only if its code is a failover error. Take a record with proxies A and B, at
// A: once A was handed out, a failure moves the index from 0 to 1. Further failures are ignored
// until B has been handed out too; the next one then finds no proxy left and drops the record, so
// the following look-up asks the client again. A record with a single proxy is dropped at once.
void ProxyManager::resetProxyIfNeeded(const std::string& lookupAddress, const std::string& proxyAddress,
                                      int32_t errorCode) {
    if (lookupAddress.empty() || !isProxyResetErrorCode(errorCode)) return;
    const std::string normalised = normalizeLookupAddress(lookupAddress);

    AnswersChange lock(*this);
    // The first lookup of the address in map order, that is the one of the lowest priority value.
    auto probe = mProbeIds.begin();
    while (probe != mProbeIds.end() && probe->first.address != normalised) ++probe;
    if (probe == mProbeIds.end()) return;
    auto found = mRecords.find(probe->second);
    // A probe whose record is gone has nothing to move on, so just the stale probe is removed.
    if (found == mRecords.end()) {
        mProbeIds.erase(probe);
        return;
    }
    ProxyRecord& record = *found->second;
    // Erases through the iterators found above. Afterwards `record` and `current` may dangle,
    // which is why each use of it returns at once.
    auto reset = [&] {
        CORLITH_LOG_DEBUG("Resetting Proxy cache record");
        mProbeIds.erase(probe);
        mRecords.erase(found);
    };

    if (record.proxies.size() == 1) return reset();
    ProxyEntry* current = record.current();
    if (!current) return reset();
    // Not handed out since the last move: this failure belongs to the proxy before it.
    if (!current->used) return;
    // From here `current` is the candidate after the failed proxy and has to be read again, since
    // the index has changed.
    ++record.currentIndex;
    current = record.current();
    if (!current) return reset();

    std::string failedHost;
    UriUtils::UriDetails details;
    if (UriUtils::decomposeUri(proxyAddress, details)) {
        failedHost = details.host;
    } else {
        CORLITH_LOG_ERROR("Failed to parse host");
    }
    if (current->address == failedHost) reset();
}

void ProxyManager::clearCache(const std::string& proxyToKeep) {
    // An empty argument clears everything. refresh also comes this way when the client now reports
    // no proxy for an address.
    if (proxyToKeep.empty()) {
        AnswersChange lock(*this);
        CORLITH_LOG_DEBUG("Clear Proxy Manager Cache.");
        mProbeIds.clear();
        mRecords.clear();
        return;
    }
    const std::string normalised = normalizeLookupAddress(proxyToKeep);
    CORLITH_LOG_DEBUG("Clear all proxys but: " << proxyToKeep << " LookupAddress: " << normalised);
    if (normalised.empty()) return;

    AnswersChange lock(*this);
    // Records are removed before probes because the second loop recognises a dead probe by its id
    // missing from mRecords. erase returns the next element, so the iterator is advanced only for
    // a record that stays.
    for (auto record = mRecords.begin(); record != mRecords.end();) {
        const ProxyEntry* current = record->second->current();
        if (current && current->address == normalised) {
            ++record;
        } else {
            record = mRecords.erase(record);
        }
    }
    for (auto probe = mProbeIds.begin(); probe != mProbeIds.end();) {
        if (mRecords.count(probe->second)) {
            ++probe;
        } else {
            probe = mProbeIds.erase(probe);
        }
    }
}

// Starts a chain of steps over a snapshot of the cache, so look-ups and resets can change the live
// maps meanwhile.
void ProxyManager::refresh() {
    CORLITH_LOG_DEBUG("Refresh Proxy Manager Cache.");
    ProbeMap probeIds;
    RecordMap records;
    {
        AnswersStay lock(*this);
        probeIds = mProbeIds;
        // Copies, not the live records: the steps read them without the mutex.
        for (const auto& [id, record] : mRecords) records.emplace(id, std::make_shared<ProxyRecord>(*record));
    }
    if (probeIds.empty() || records.empty()) return;
    const int64_t stamp = TimeUtils::getNowUTC();
    // Storing a new stamp ends an older chain: its next step compares its own stamp with this one
    // and stops.
    mRefreshStamp.store(stamp);

    postRefreshStep(stamp, std::move(probeIds), std::move(records));
}

// One link of the chain: it checks the first probe, removes it from the snapshot and posts the
// rest. With three probes, each with its own unchanged record, three steps run and the third posts
// nothing.
void ProxyManager::refresh(int64_t stamp, ProbeMap probeIds, RecordMap records) {
    if (probeIds.empty() || records.empty() || stamp != mRefreshStamp.load()) return;
    const auto probe = probeIds.begin();
    const ProbeId probeId = probe->first;
    const auto record = records.find(probe->second);
    const std::string address = _getWebProxyAddressFromPlatform(probeId.address, probeId.priority);

    // A probe without a record gives a null `current` and counts as changed. Past this test
    // `record` is therefore a valid iterator, which the erase below relies on.
    const ProxyEntry* current = record == records.end() ? nullptr : record->second->current();
    if (!current || current->address != address) {
        // The first difference ends the chain. The probes not yet checked are not asked for;
        // clearCache decides what stays, by the new address.
        clearCache(address);
        return;
    }
    probeIds.erase(probe);
    records.erase(record);
    if (probeIds.empty() || records.empty()) return;

    postRefreshStep(stamp, std::move(probeIds), std::move(records));
}

// The maps are moved from step to step and not copied, which is why the lambda is mutable. No
// cancel function is given, because no caller waits for a refresh.
void ProxyManager::postRefreshStep(int64_t stamp, ProbeMap probeIds, RecordMap records) {
    std::weak_ptr<ProxyManager> weak = weak_from_this();
    mTaskManager->postOwnStep(
        "ProxyManager refresh",
        [weak, stamp, probeIds = std::move(probeIds), records = std::move(records)]() mutable {
            if (std::shared_ptr<ProxyManager> self = weak.lock()) {
                self->refresh(stamp, std::move(probeIds), std::move(records));
            }
        },
        nullptr, CORLITH_LOCATION);
}

// If the manager is destroyed before the step runs, the callback gets no answer at all, so a
// caller must not depend on hearing back.
void ProxyManager::hasProxyChanged(CallerFunction<void(bool)> callback) {
    if (!callback) return;
    std::weak_ptr<ProxyManager> weak = weak_from_this();
    // The test is the manager's own step, served first; its answer goes to the caller where caller
    // code runs.
    mTaskManager->postOwnStep(
        "ProxyManager change test",
        [weak, answer = CallerLane::whereCallerCodeRuns(std::move(callback))] {
            if (std::shared_ptr<ProxyManager> self = weak.lock()) answer(self->_hasProxyChanged());
        },
        nullptr, CORLITH_LOCATION);
}

// Asks the client again for each probe known at the start and compares record ids, not addresses:
// a probe that vanished or now leads to another id is a change. Asking has the side effect of
// updating the cache.
bool ProxyManager::_hasProxyChanged() {
    ProbeMap before;
    {
        AnswersStay lock(*this);
        before = mProbeIds;
    }
    for (const auto& [probe, id] : before) {
        _getWebProxyAddressFromPlatform(probe.address, probe.priority);
        // Taken anew in each round and released at its end, because the query above locks for
        // itself and may take long.
        AnswersStay lock(*this);
        auto now = mProbeIds.find(probe);
        if (now == mProbeIds.end() || now->second != id) return true;
    }
    AnswersStay lock(*this);
    // Catches probes added or removed while the loop ran: with two at the start and three now the
    // answer is true, even if both old ones kept their ids.
    return mProbeIds.size() != before.size();
}

// Empties this manager's maps first, so they are cleared even if the framework is gone and
// lockOrThrow throws. The client's own cache follows only when the feature toggles can be read and
// the disabling flag is not set.
void ProxyManager::clearSystemProxyCache() {
    clearCache(std::string());
    std::shared_ptr<ICoreFramework> core = mCoreFramework.lockOrThrow();
    std::shared_ptr<ISettingsProvider> flags = core->getFeatureToggles();
    if (!flags) return;
    if (StringUtils::toBool(flags->getValue(kDisableClearSystemProxyCacheFlag, nullptr))) return;
    if (std::shared_ptr<ICorlithClient> client = core->getClient()) client->clearProxyCache();
}

// An empty scheme is recorded as "noauth" when the configuration names a proxy and as "none" when
// it does not. The set keeps each text once, so repeated reports add nothing.
void ProxyManager::addWebProxyAuthScheme(const std::string& scheme,
                                         const web::http::client::http_client_config& config) {
    std::string recorded = scheme;
    if (recorded.empty()) recorded = config.proxy().is_specified() ? "noauth" : "none";
    AnswersStay lock(*this);
    mAuthSchemes.insert(recorded);
}

std::set<std::string> ProxyManager::getWebProxyAuthSchemes() {
    AnswersStay lock(*this);
    return mAuthSchemes;
}

}  // namespace network
