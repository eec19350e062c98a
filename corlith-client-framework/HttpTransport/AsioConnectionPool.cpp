#include "HttpTransport/AsioConnectionPool.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "HttpTransport/AsioConnection.h"
#include "HttpTransport/ConnectionKey.h"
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
    std::shared_ptr<asio_connection_pool> get(const connection_key& key, int max_open) {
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
    std::map<connection_key, std::shared_ptr<asio_connection_pool>> mPools;
    size_t mSweepAt = kFirstSweep;
};

}  // namespace

namespace {

int64_t steadyNow() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

int64_t ticksOf(std::chrono::milliseconds duration) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(duration).count();
}

}  // namespace

connection_slot::~connection_slot() {
    if (std::shared_ptr<asio_connection_pool> pool = m_pool.lock()) pool->slot_freed(this);
}

void connection_slot::waits_on_caller(bool waiting) {
    // 0 means no wait: a clock that reads 0 is taken as 1.
    m_caller_wait_since.store(waiting ? std::max<int64_t>(1, steadyNow()) : 0, std::memory_order_relaxed);
}

bool connection_slot::stalled_since(int64_t before) const {
    const int64_t since = m_caller_wait_since.load(std::memory_order_relaxed);
    return since != 0 && since <= before;
}

std::shared_ptr<asio_connection_pool> asio_connection_pool::create(boost::asio::io_context& io,
                                                                   std::chrono::milliseconds sweep_interval,
                                                                   int max_open) {
    std::shared_ptr<asio_connection_pool> pool(new asio_connection_pool(io, sweep_interval, max_open));
    pool->mSweepTimer->pool = pool;
    pool->mSweepTimer->timer.set_owner(pool->mSweepTimer, [](const std::shared_ptr<void>& owner) {
        if (auto self = static_cast<PoolTimer*>(owner.get())->pool.lock()) self->sweep();
    });
    pool->mStallTimer->pool = pool;
    pool->mStallTimer->timer.set_owner(pool->mStallTimer, [](const std::shared_ptr<void>& owner) {
        if (auto self = static_cast<PoolTimer*>(owner.get())->pool.lock()) self->check_stalls();
    });
    PoolRegistry::instance().add(pool);
    return pool;
}

std::shared_ptr<asio_connection_pool> asio_connection_pool::shared(const connection_key& key, int max_open) {
    static SharedPools* const pools = new SharedPools();
    return pools->get(key, max_open);
}

asio_connection_pool::asio_connection_pool(boost::asio::io_context& io, std::chrono::milliseconds sweep_interval,
                                           int max_open)
    : m_io(io),
      m_max_open(std::max(1, max_open)),
      m_sessions(std::make_shared<tls_session_cache>()),
      mSweepTimer(std::make_shared<PoolTimer>(io, sweep_interval)),
      mStallTimer(std::make_shared<PoolTimer>(io, kStallCheck)) {}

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
            } else if (mWaiting.empty() && mOpen < m_max_open) {
                granted.slot = new_slot();
                return true;
            } else {
                mWaiting.push_back(std::move(later));
                start_stall_check();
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

void asio_connection_pool::forget(const void* owner) {
    std::deque<waiter> forgotten;  // released after the lock
    std::lock_guard<std::mutex> lock(mLock);
    for (auto entry = mWaiting.begin(); entry != mWaiting.end();) {
        if (entry->owner == owner) {
            forgotten.push_back(std::move(*entry));
            entry = mWaiting.erase(entry);
        } else {
            ++entry;
        }
    }
}

void asio_connection_pool::release(std::shared_ptr<asio_connection> connection) {
    if (!connection) return;
    connection->cancel();
    if (!connection->keep_alive()) return;
    // Whatever the exchange waited for has ended with it.
    connection->waits_on_caller(false);
    for (;;) {
        waiter next;  // asked and dropped after the lock
        {
            std::lock_guard<std::mutex> lock(mLock);
            if (mShutDown) return;
            // One opened while others stalled goes once the pool counts more than its limit
            // without them; its slot goes to a waiting request only below the limit.
            if (over_limit(steadyNow())) break;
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

void asio_connection_pool::slot_freed(connection_slot* slot) {
    {
        std::lock_guard<std::mutex> lock(mLock);
        auto found = std::find(mSlots.begin(), mSlots.end(), slot);
        if (found != mSlots.end()) {
            *found = mSlots.back();
            mSlots.pop_back();
        }
        mOpen = static_cast<int>(mSlots.size());
    }
    serve_waiters();
}

void asio_connection_pool::serve_waiters() {
    // A slot made for a request that no longer wants it goes to the next one.
    std::shared_ptr<connection_slot> spare;
    for (;;) {
        waiter next;  // asked and dropped after the lock
        {
            std::lock_guard<std::mutex> lock(mLock);
            if (mShutDown || mWaiting.empty()) break;
            if (!spare) {
                if (mOpen >= m_max_open) break;
                spare = new_slot();
            }
            next = std::move(mWaiting.front());
            mWaiting.pop_front();
        }
        if (next.wants()) next.take({nullptr, std::exchange(spare, nullptr)});
    }
    // Dropped after the lock; its pool serves whoever came meanwhile.
}

void asio_connection_pool::check_stalls() {
    std::vector<std::pair<waiter, std::shared_ptr<connection_slot>>> granted;  // handed out after the lock
    {
        std::lock_guard<std::mutex> lock(mLock);
        mStallCheckRunning = false;
        if (mShutDown) return;
        if (all_stalled(steadyNow())) {
            for (int i = 0; i < m_max_open && !mWaiting.empty(); ++i) {
                granted.emplace_back(std::move(mWaiting.front()), new_slot());
                mWaiting.pop_front();
            }
        }
        start_stall_check();
    }
    // A slot a request no longer wants goes back; the next check finds the pool as it is then.
    for (auto& [next, slot] : granted) {
        if (next.wants()) next.take({nullptr, std::move(slot)});
    }
}

std::shared_ptr<connection_slot> asio_connection_pool::new_slot() {
    std::shared_ptr<connection_slot> slot(new connection_slot(weak_from_this()));
    mSlots.push_back(slot.get());
    mOpen = static_cast<int>(mSlots.size());
    return slot;
}

bool asio_connection_pool::all_stalled(int64_t now) const {
    if (mOpen < m_max_open) return false;
    const int64_t before = now - ticksOf(kStallGrace);
    return std::all_of(mSlots.begin(), mSlots.end(),
                       [before](const connection_slot* slot) { return slot->stalled_since(before); });
}

bool asio_connection_pool::over_limit(int64_t now) const {
    if (mOpen <= m_max_open) return false;
    const int64_t before = now - ticksOf(kStallGrace);
    int counted = mOpen;
    for (const connection_slot* slot : mSlots) {
        if (slot->stalled_since(before) && --counted <= m_max_open) return false;
    }
    return true;
}

void asio_connection_pool::start_stall_check() {
    if (mStallCheckRunning || mShutDown || mWaiting.empty() || !mStallTimer) return;
    mStallCheckRunning = true;
    mStallTimer->timer.start();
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
    std::shared_ptr<PoolTimer> timer;   // gone after the lock, or with a sweep on its way
    std::shared_ptr<PoolTimer> stalls;  // the same
    std::lock_guard<std::mutex> lock(mLock);
    mShutDown = true;
    mSweepRunning = false;
    mStallCheckRunning = false;
    dropped.swap(mIdle);
    forgotten.swap(mWaiting);
    timer = std::move(mSweepTimer);
    if (timer) timer->timer.stop();
    stalls = std::move(mStallTimer);
    if (stalls) stalls->timer.stop();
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
