#include "HttpTransport/TimeoutTimer.h"

#include <exception>

#include "Core/LogMacros.h"

namespace network {
namespace transport {
namespace utils {

std::shared_ptr<timeout_timer> timeout_timer::create(boost::asio::io_context& io, std::chrono::microseconds duration,
                                                     callback_t callback) {
    return std::shared_ptr<timeout_timer>(new timeout_timer(io, duration, std::move(callback)));
}

timeout_timer::timeout_timer(boost::asio::io_context& io, std::chrono::microseconds duration, callback_t callback)
    : mDuration(duration), mCallback(std::move(callback)), mTimer(io) {}

timeout_timer::~timeout_timer() { stop(); }

void timeout_timer::start() {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mState != state::idle && mState != state::stopped) return;
    arm();
}

void timeout_timer::restart() {
    std::lock_guard<std::mutex> lock(mMutex);
    arm();
}

void timeout_timer::stop() noexcept {
    std::lock_guard<std::mutex> lock(mMutex);
    if (mState == state::running) mState = state::stopped;
    boost::system::error_code ignored;
    mTimer.cancel(ignored);
}

bool timeout_timer::is_expired() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mState == state::expired;
}

timeout_timer::state timeout_timer::current_state() const {
    std::lock_guard<std::mutex> lock(mMutex);
    return mState;
}

void timeout_timer::arm() {
    mState = state::running;
    const uint64_t arming = ++mArming;
    mTimer.expires_after(mDuration);
    std::weak_ptr<timeout_timer> weakSelf = weak_from_this();
    mTimer.async_wait([weakSelf, arming](const boost::system::error_code& error) {
        std::shared_ptr<timeout_timer> self = weakSelf.lock();
        if (!self) return;
        bool fire = false;
        {
            std::lock_guard<std::mutex> lock(self->mMutex);
            if (arming != self->mArming) return;
            fire = self->mState == state::running && !error;
            self->mState = state::expired;
        }
        if (!fire || !self->mCallback) return;
        try {
            self->mCallback(self.get());
        } catch (const std::exception& e) {
            CORLITH_LOG_ERROR("Exception thrown by a timer's callback: " << e.what());
        } catch (...) {
            CORLITH_LOG_ERROR("Unknown exception thrown by a timer's callback");
        }
    });
}

}  // namespace utils
}  // namespace transport
}  // namespace network
