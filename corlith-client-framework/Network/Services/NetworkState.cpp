/*
 * Holds the network's up or down state in one atomic time, 0 meaning down, and a callback under
 * its own mutex that readers receive as a copy, so they can run it without the lock.
 */
#include "Network/Services/NetworkState.h"

#include <utility>

#include "Core/TimeUtils.h"

namespace network {

NetworkState::NetworkState() : mConnectedSince(TimeUtils::getNowUTC()) {}

bool NetworkState::onNetworkEvent(NetworkEvent event) {
    switch (event) {
        case NetworkEvent::Disconnected: mConnectedSince.store(0); return true;
        case NetworkEvent::Connected: mConnectedSince.store(TimeUtils::getNowUTC()); return true;
        default: return false;
    }
}

bool NetworkState::wasDisconnectedSince(int64_t utcMilliseconds) const {
    // Loaded once, so both tests judge the same value: connected since 5000 answers true for 4000
    // and false for 5000.
    const int64_t connectedSince = mConnectedSince.load();
    return connectedSince == 0 || connectedSince > utcMilliseconds;
}

void NetworkState::setBlockedCallback(std::function<void()> callback) {
    std::lock_guard<std::mutex> lock(mBlockedCallbackMutex);
    mBlockedCallback = std::move(callback);
}

std::function<void()> NetworkState::blockedCallback() const {
    std::lock_guard<std::mutex> lock(mBlockedCallbackMutex);
    return mBlockedCallback;
}

}  // namespace network
