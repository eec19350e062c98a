#include "HttpTransport/AsioConnectionPool.h"

#include <algorithm>
#include <map>
#include <vector>

#include "HttpTransport/AsioConnection.h"
#include "HttpTransport/TlsContext.h"
#include "HttpTransport/TransportIo.h"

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

// The pools that clients of identical settings share, by key. Never destroyed: at exit the
// registry above shuts each pool down, which is all the I/O service needs.
class SharedPools {
public:
    std::shared_ptr<asio_connection_pool> get(const std::string& key, int max_open) {
        std::vector<std::shared_ptr<asio_connection_pool>> dropped;  // released after the lock
        std::lock_guard<std::mutex> lock(mMutex);
        auto found = mPools.find(key);
        if (found != mPools.end()) return found->second;
        if (mPools.size() >= mSweepAt) {
            // A pool nobody holds and that holds nothing goes; one that still keeps idle
            // connections stays until its sweep dropped them.
            for (auto entry = mPools.begin(); entry != mPools.end();) {
                if (entry->second.use_count() == 1 && entry->second->idle_count() == 0 &&
                    entry->second->open_count() == 0) {
                    dropped.push_back(std::move(entry->second));
                    entry = mPools.erase(entry);
                } else {
                    ++entry;
                }
            }
            mSweepAt = std::max<size_t>(kFirstSweep, mPools.size() * 2);
        }
        auto pool = asio_connection_pool::create(next_transport_io(), asio_connection_pool::kSweepInterval, max_open);
        mPools.emplace(key, pool);
        return pool;
    }

private:
    static constexpr size_t kFirstSweep = 64;
    std::mutex mMutex;
    std::map<std::string, std::shared_ptr<asio_connection_pool>> mPools;
    size_t mSweepAt = kFirstSweep;
};

}  // namespace

connection_slot::~connection_slot() {
    if (std::shared_ptr<asio_connection_pool> pool = m_pool.lock()) pool->slot_freed();
}

std::shared_ptr<asio_connection_pool> asio_connection_pool::create(boost::asio::io_context& io,
                                                                   std::chrono::milliseconds sweep_interval,
                                                                   int max_open) {
    std::shared_ptr<asio_connection_pool> pool(new asio_connection_pool(io, sweep_interval, max_open));
    pool->mSweepTimer->pool = pool;
    pool->mSweepTimer->timer.set_owner(pool->mSweepTimer, [](const std::shared_ptr<void>& owner) {
        if (auto self = static_cast<SweepTimer*>(owner.get())->pool.lock()) self->sweep();
    });
    PoolRegistry::instance().add(pool);
    return pool;
}

std::shared_ptr<asio_connection_pool> asio_connection_pool::shared(const std::string& key, int max_open) {
    static SharedPools* const pools = new SharedPools();
    return pools->get(key, max_open);
}

asio_connection_pool::asio_connection_pool(boost::asio::io_context& io, std::chrono::milliseconds sweep_interval,
                                           int max_open)
    : m_io(io),
      m_max_open(std::max(1, max_open)),
      m_sessions(std::make_shared<tls_session_cache>()),
      mSweepTimer(std::make_shared<SweepTimer>(io, sweep_interval)) {}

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

bool asio_connection_pool::acquire_or_wait(connection_grant& granted, waiter later) {
    for (;;) {
        std::shared_ptr<asio_connection> idle;
        {
            // One look under the lock: a connection released meanwhile is either idle here or
            // handed to this request once it waits.
            std::lock_guard<std::mutex> lock(mLock);
            if (!mIdle.empty()) {
                idle = std::move(mIdle.back().connection);
                mIdle.pop_back();
            } else if (mOpen < m_max_open && mWaiting.empty()) {
                ++mOpen;
                granted.slot.reset(new connection_slot(weak_from_this()));
                return true;
            } else {
                mWaiting.push_back(std::move(later));
                return false;
            }
        }
        if (idle->is_alive()) {
            idle->set_reused(true);
            granted.connection = std::move(idle);
            return true;
        }
        // A dead one goes here, after the lock, and its slot with it.
    }
}

void asio_connection_pool::release(std::shared_ptr<asio_connection> connection) {
    if (!connection) return;
    connection->cancel();
    if (!connection->keep_alive()) return;
    for (;;) {
        waiter next;  // asked and dropped after the lock
        {
            std::lock_guard<std::mutex> lock(mLock);
            if (mShutDown) return;
            if (mWaiting.empty()) {
                if (!mSweepRunning) {
                    start_epoch_interval();
                    mSweepRunning = true;
                }
                ++mReleaseCount;
                mIdle.push_back({mReleaseCount, std::move(connection)});
                return;
            }
            next = std::move(mWaiting.front());
            mWaiting.pop_front();
        }
        if (next.wants()) {
            connection->set_reused(true);
            next.take({std::move(connection), nullptr});
            return;
        }
    }
}

void asio_connection_pool::slot_freed() {
    for (;;) {
        waiter next;  // asked and dropped after the lock
        {
            std::lock_guard<std::mutex> lock(mLock);
            if (mShutDown || mWaiting.empty()) {
                --mOpen;
                return;
            }
            next = std::move(mWaiting.front());
            mWaiting.pop_front();
        }
        // The slot passes to the waiting request: the count of open connections stays.
        if (next.wants()) {
            next.take({nullptr, std::shared_ptr<connection_slot>(new connection_slot(weak_from_this()))});
            return;
        }
    }
}

size_t asio_connection_pool::idle_count() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mIdle.size();
}

int asio_connection_pool::open_count() const {
    std::lock_guard<std::mutex> lock(mLock);
    return mOpen;
}

void asio_connection_pool::shutdown() {
    std::deque<Entry> dropped;          // closed after the lock
    std::deque<waiter> forgotten;       // released after the lock
    std::shared_ptr<SweepTimer> timer;  // gone after the lock, or with a sweep on its way
    std::lock_guard<std::mutex> lock(mLock);
    mShutDown = true;
    mSweepRunning = false;
    dropped.swap(mIdle);
    forgotten.swap(mWaiting);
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
