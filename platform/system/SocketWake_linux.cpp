/*
 * Lets a thread sleep in one ppoll on an eventfd and on sockets together. Signals are counted in
 * mState; the eventfd only ends the sleep and carries no count. waitFor sets the sleeping bit only
 * while no signal is counted, and signal writes to the eventfd only when it finds that bit, so no
 * signal slips in between unnoticed.
 */
#include "platform/system/SocketWake.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <vector>

namespace platform {
namespace {

constexpr std::uint32_t kSleeping = 1;
constexpr std::uint32_t kOneSignal = 2;
// Sockets a sleep watches without an allocation.
constexpr std::size_t kSocketsOnStack = 7;

}  // namespace

SocketWake::SocketWake() : mDescriptor(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SocketWake::~SocketWake() {
    if (mDescriptor >= 0) ::close(mDescriptor);
}

void SocketWake::signal() {
    // Counting and looking at the sleeping bit are one atomic step. From 1 (asleep, no signal) the
    // state becomes 3; the waker clears the bit, leaving 2, and takeSignal brings it to 0.
    const std::uint32_t before = mState.fetch_add(kOneSignal, std::memory_order_acq_rel);
    if ((before & kSleeping) == 0 || mDescriptor < 0) return;
    const std::uint64_t one = 1;
    // The counter cannot overflow here: the sleeper drains it at every wake-up.
    ssize_t ignored = ::write(mDescriptor, &one, sizeof one);
    (void)ignored;
}

bool SocketWake::takeSignal() {
    std::uint32_t state = mState.load(std::memory_order_acquire);
    while (state >= kOneSignal) {
        if (mState.compare_exchange_weak(state, state - kOneSignal, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
            return true;
        }
    }
    return false;
}

bool SocketWake::waitFor(std::chrono::steady_clock::duration most, const int* sockets, std::size_t count,
                         bool* readable) {
    for (std::size_t i = 0; i < count; ++i) readable[i] = false;
    std::uint32_t state = mState.load(std::memory_order_acquire);
    for (;;) {
        // A signal already counted is used up without sleeping; the sockets are then not looked at
        // and stay reported as not readable.
        if (state >= kOneSignal) {
            if (mState.compare_exchange_weak(state, state - kOneSignal, std::memory_order_acq_rel,
                                             std::memory_order_acquire)) {
                return true;
            }
        } else if (mState.compare_exchange_weak(state, state | kSleeping, std::memory_order_acq_rel,
                                                std::memory_order_acquire)) {
            break;
        }
    }
    pollfd onStack[kSocketsOnStack + 1];
    std::vector<pollfd> onHeap;
    pollfd* watched = onStack;
    if (count > kSocketsOnStack) {
        onHeap.resize(count + 1);
        watched = onHeap.data();
    }
    watched[0] = {mDescriptor, POLLIN, 0};
    for (std::size_t i = 0; i < count; ++i) watched[i + 1] = {sockets[i], POLLIN | POLLRDHUP, 0};
    // ppoll refuses a negative timeout; zero makes it look once without sleeping.
    if (most < std::chrono::steady_clock::duration::zero()) most = std::chrono::steady_clock::duration::zero();
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(most).count();
    const timespec timeout{static_cast<time_t>(nanoseconds / 1000000000), static_cast<long>(nanoseconds % 1000000000)};
    const int ready = ::ppoll(watched, count + 1, &timeout, nullptr);
    // Cleared before draining. A signal that saw the bit earlier may write after the drain, which
    // merely ends a later sleep early.
    mState.fetch_and(~kSleeping, std::memory_order_acq_rel);
    if (ready > 0) {
        if (watched[0].revents != 0) {
            std::uint64_t drained = 0;
            ssize_t ignored = ::read(mDescriptor, &drained, sizeof drained);
            (void)ignored;
        }
        // Errors and hang-ups count too, since a read would then return without waiting.
        for (std::size_t i = 0; i < count; ++i) readable[i] = watched[i + 1].revents != 0;
    }
    return takeSignal();
}

}  // namespace platform
