#include "HttpTransport/AsioConnectionPool.h"

#include <algorithm>
#include <vector>

#include "HttpTransport/AsioConnection.h"

namespace network {
namespace transport {
namespace {

// The pools alive in the process. Made after the HTTP library's I/O service (a pool is made on
// it), so it is destroyed before that service at exit, and shuts every pool down then.
class PoolRegistry {
public:
    static PoolRegistry& instance() {
        static PoolRegistry registry;
        return registry;
    }
    ~PoolRegistry() {
        std::vector<std::shared_ptr<asio_connection_pool>> pools;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            for (const auto& weak : mPools) {
                if (auto pool = weak.lock()) pools.push_back(std::move(pool));
            }
            mPools.clear();
        }
        for (const auto& pool : pools) pool->shutdown();
    }
    void add(const std::shared_ptr<asio_connection_pool>& pool) {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mPools.size() >= mSweepAt) {
            std::vector<std::weak_ptr<asio_connection_pool>> alive;
            for (auto& weak : mPools) {
                if (!weak.expired()) alive.push_back(std::move(weak));
            }
            mPools.swap(alive);
            mSweepAt = std::max<size_t>(kFirstSweep, mPools.size() * 2);
        }
        mPools.push_back(pool);
    }

private:
    static constexpr size_t kFirstSweep = 64;
    std::mutex mMutex;
    std::vector<std::weak_ptr<asio_connection_pool>> mPools;
    size_t mSweepAt = kFirstSweep;
};

}  // namespace

std::shared_ptr<asio_connection_pool> asio_connection_pool::create(boost::asio::io_context& io,
                                                                   std::chrono::milliseconds sweep_interval) {
    std::shared_ptr<asio_connection_pool> pool(new asio_connection_pool(io, sweep_interval));
    pool->mSweepTimer->pool = pool;
    pool->mSweepTimer->timer.set_owner(pool->mSweepTimer, [](const std::shared_ptr<void>& owner) {
        if (auto self = static_cast<SweepTimer*>(owner.get())->pool.lock()) self->sweep();
    });
    PoolRegistry::instance().add(pool);
    return pool;
}

asio_connection_pool::asio_connection_pool(boost::asio::io_context& io, std::chrono::milliseconds sweep_interval)
    : mSweepTimer(std::make_shared<SweepTimer>(io, sweep_interval)) {}

asio_connection_pool::~asio_connection_pool() { shutdown(); }

std::shared_ptr<asio_connection> asio_connection_pool::acquire() {
    for (;;) {
        std::shared_ptr<asio_connection> connection;
        {
            std::lock_guard<std::mutex> lock(mLock);
            if (mIdle.empty()) return nullptr;
            connection = std::move(mIdle.back().connection);
            mIdle.pop_back();
        }
        // A connection the server closed while it waited would fail the request that takes it.
        if (!connection->is_alive()) continue;
        connection->set_reused(true);
        return connection;
    }
}

void asio_connection_pool::release(std::shared_ptr<asio_connection> connection) {
    if (!connection) return;
    connection->cancel();
    if (!connection->keep_alive()) return;
    std::lock_guard<std::mutex> lock(mLock);
    if (mShutDown) return;
    if (!mSweepRunning) {
        start_epoch_interval();
        mSweepRunning = true;
    }
    ++mReleaseCount;
    mIdle.push_back({mReleaseCount, std::move(connection)});
}

size_t asio_connection_pool::idle_count() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mIdle.size();
}

void asio_connection_pool::shutdown() {
    std::deque<Entry> dropped;          // closed after the lock
    std::shared_ptr<SweepTimer> timer;  // gone after the lock, or with a sweep on its way
    std::lock_guard<std::mutex> lock(mLock);
    mShutDown = true;
    mSweepRunning = false;
    dropped.swap(mIdle);
    timer = std::move(mSweepTimer);
    if (timer) timer->timer.stop();
}

void asio_connection_pool::start_epoch_interval() {
    mStaleMark = mReleaseCount;
    if (mSweepTimer) mSweepTimer->timer.start();
}

void asio_connection_pool::sweep() {
    std::deque<Entry> dropped;  // closed after the lock
    std::lock_guard<std::mutex> lock(mLock);
    if (mShutDown) return;
    if (mStaleMark == mReleaseCount) {
        dropped.swap(mIdle);
        mSweepRunning = false;
        return;
    }
    while (!mIdle.empty() && mIdle.front().stamp <= mStaleMark) {
        dropped.push_back(std::move(mIdle.front()));
        mIdle.pop_front();
    }
    start_epoch_interval();
}

}  // namespace transport
}  // namespace network
