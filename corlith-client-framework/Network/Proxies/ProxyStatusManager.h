#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Core/Guid.h"
#include "Network/Proxies/ProxyRecord.h"

namespace network {

// The proxy cache: which record answers which lookup, and the records, keyed by the hash of
// their address list (so lookups with the same answer share one record and one current
// proxy). The proxy manager derives from it and guards all of its own state with the same
// mutex, and the same generation counts its changes.
class ProxyStatusManager {
public:
    using ProbeMap = std::map<ProbeId, corlith::guid>;
    using RecordMap = std::map<corlith::guid, std::shared_ptr<ProxyRecord>>;

    ProxyStatusManager() = default;
    ProxyStatusManager(const ProxyStatusManager&) = delete;
    ProxyStatusManager& operator=(const ProxyStatusManager&) = delete;

    // getOrCreateProxyStatus with a Debug line "Found default proxy:<address>".
    std::optional<ProxyEntry> getStatusForProxy(const std::string& normalisedAddress,
                                                const std::vector<std::string>& addresses, ProxyPriority priority);
    // Under the mutex: points the lookup at the record of `addresses` (made when there is none;
    // an existing one keeps its current proxy), marks the current entry used and returns a
    // copy of it; none when the record has run past its last proxy.
    std::optional<ProxyEntry> getOrCreateProxyStatus(const std::string& normalisedAddress,
                                                     const std::vector<std::string>& addresses, ProxyPriority priority);

    // Moves on with every change of what a request would be answered: the proxy a lookup gets,
    // the credentials held for a proxy, a prompt opened or answered. A client made from the
    // answers read after it said a value is the client a request would be made now, as long as
    // it still says that value. Any thread.
    uint64_t generation() const { return mGeneration.load(std::memory_order_acquire); }

protected:
    // The two ways to hold the mutex (non-recursive, never held across a call out of the
    // manager). Every holder says which it is, so that no change reaches a request unseen:
    // AnswersChange moves the generation on before it lets go; AnswersStay is for reading, and
    // for marks no answer depends on (a proxy handed out, a scheme seen), which a request's
    // every look-up makes and which must not cost its kept client.
    class AnswersChange {
    public:
        explicit AnswersChange(ProxyStatusManager& owner) : mOwner(owner), mLock(owner.mMutex) {}
        ~AnswersChange() { mOwner.mGeneration.fetch_add(1, std::memory_order_acq_rel); }
        AnswersChange(const AnswersChange&) = delete;
        AnswersChange& operator=(const AnswersChange&) = delete;

    private:
        ProxyStatusManager& mOwner;
        std::lock_guard<std::mutex> mLock;
    };
    class AnswersStay {
    public:
        explicit AnswersStay(ProxyStatusManager& owner) : mLock(owner.mMutex) {}

    private:
        std::lock_guard<std::mutex> mLock;
    };

    ProbeMap mProbeIds;
    RecordMap mRecords;

private:
    std::mutex mMutex;
    std::atomic<uint64_t> mGeneration{0};
};

}  // namespace network
