#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>

#include "Core/NetworkEvent.h"

namespace network {

// What the platform last said of the network (up since when, or down), whether the request
// manager has shut down, and the callback for requests of the product's own services that the
// network blocks. Every request reads these between its steps. Callable from any thread.
class NetworkState {
public:
    // Connected from the start: until the platform says otherwise, a failure is no
    // disconnection.
    NetworkState();
    NetworkState(const NetworkState&) = delete;
    NetworkState& operator=(const NetworkState&) = delete;

    // True when the event changed the state (a connection or a disconnection).
    bool onNetworkEvent(NetworkEvent event);
    // When the network last came back (0 while it is down).
    int64_t connectedSince() const { return mConnectedSince.load(); }
    // Down now, or come back after the time: an answer begun then cannot be trusted.
    bool wasDisconnectedSince(int64_t utcMilliseconds) const;

    bool isShutdown() const { return mShutdown.load(); }
    void shutDown() { mShutdown.store(true); }

    void setBlockedCallback(std::function<void()> callback);
    // Empty when none was set.
    std::function<void()> blockedCallback() const;

private:
    std::atomic<int64_t> mConnectedSince;
    std::atomic<bool> mShutdown{false};
    mutable std::mutex mBlockedCallbackMutex;
    std::function<void()> mBlockedCallback;
};

}  // namespace network
