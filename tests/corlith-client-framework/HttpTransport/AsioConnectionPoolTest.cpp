#include "HttpTransport/AsioConnectionPool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include <pplx/threadpool.h>
#include <boost/asio/write.hpp>

#include "HttpTransport/AsioConnection.h"
#include "HttpTransport/CallerReads.h"
#include "HttpTransport/ReceiveBuffer.h"
#include "tests/support/WaitUntil.h"

namespace {

using network::transport::asio_connection;
using network::transport::asio_connection_pool;
using network::transport::connection_grant;

boost::asio::io_context& io() { return crossplat::threadpool::shared_instance().service(); }

// Accepts connections on 127.0.0.1 and keeps their server ends until told to close one.
class Listener {
public:
    Listener() : mAcceptor(mIo, {boost::asio::ip::make_address("127.0.0.1"), 0}) {}
    ~Listener() {
        for (auto& socket : mAccepted) socket.close();
    }

    std::shared_ptr<asio_connection> connect() {
        auto connection = std::make_shared<asio_connection>(io());
        std::promise<boost::system::error_code> connected;
        connection->async_connect(mAcceptor.local_endpoint(),
                                  [&connected](const boost::system::error_code& error) { connected.set_value(error); });
        mAccepted.emplace_back(mIo);
        mAcceptor.accept(mAccepted.back());
        EXPECT_FALSE(connected.get_future().get());
        // The connect's own step holds the connection until it returns on the I/O thread, a
        // moment after the handler answered: a pool that drops it must be the last to hold it.
        EXPECT_TRUE(testsupport::waitUntil([&] { return connection.use_count() == 1; }));
        return connection;
    }
    void closeServerEnd(size_t index) { mAccepted.at(index).close(); }
    void sendFromServerEnd(size_t index, const std::string& bytes) {
        boost::asio::write(mAccepted.at(index), boost::asio::buffer(bytes));
    }

private:
    boost::asio::io_context mIo;
    boost::asio::ip::tcp::acceptor mAcceptor;
    std::vector<boost::asio::ip::tcp::socket> mAccepted;
};

TEST(AsioConnectionPoolTest, HandsOutTheLastReleasedConnectionThatIsStillAlive) {
    Listener listener;
    auto pool = asio_connection_pool::create(io());
    auto first = listener.connect();
    auto second = listener.connect();
    auto third = listener.connect();
    for (const auto& connection : {first, second, third}) pool->release(connection);
    EXPECT_EQ(pool->idle_count(), 3u);

    auto taken = pool->acquire();
    EXPECT_EQ(taken, third);
    EXPECT_TRUE(taken->is_reused());
    EXPECT_FALSE(first->is_reused()) << "only what the pool hands out is marked";

    // The server closed the second one while it waited: it is dropped on the way.
    listener.closeServerEnd(1);
    ASSERT_TRUE(testsupport::waitUntil([&] { return !second->is_alive(); }));
    EXPECT_EQ(pool->acquire(), first);
    EXPECT_EQ(pool->acquire(), nullptr);
    EXPECT_EQ(pool->idle_count(), 0u);
}

TEST(AsioConnectionPoolTest, KeepsOnlyConnectionsThatMayBeKeptAlive) {
    Listener listener;
    auto pool = asio_connection_pool::create(io());
    auto refused = listener.connect();
    refused->set_keep_alive(false);
    pool->release(refused);
    auto closed = listener.connect();
    closed->close();
    pool->release(closed);
    pool->release(nullptr);
    EXPECT_EQ(pool->idle_count(), 0u);
}

TEST(AsioConnectionPoolTest, AnIdleConnectionGoesAfterOneToTwoSweepIntervals) {
    Listener listener;
    const auto interval = std::chrono::milliseconds(100);
    auto pool = asio_connection_pool::create(io(), interval);
    const auto released = std::chrono::steady_clock::now();
    pool->release(listener.connect());
    ASSERT_TRUE(testsupport::waitUntil([&] { return pool->idle_count() == 0; }));
    EXPECT_GE(std::chrono::steady_clock::now() - released, interval);

    // A sweep that found nothing released stopped; the next release starts it again.
    pool->release(listener.connect());
    ASSERT_TRUE(testsupport::waitUntil([&] { return pool->idle_count() == 0; }));
}

TEST(AsioConnectionPoolTest, ShutdownDropsEverythingForGood) {
    Listener listener;
    auto pool = asio_connection_pool::create(io());
    pool->release(listener.connect());
    pool->shutdown();
    EXPECT_EQ(pool->idle_count(), 0u);
    pool->release(listener.connect());
    EXPECT_EQ(pool->idle_count(), 0u);
}

// A caller's thread that takes reads and never sleeps on them: the I/O thread's watch runs each.
class ReaderNeverAsleep final : public network::transport::caller_reader {
public:
    bool waits_for_reads() const override { return true; }
    void take_read(std::shared_ptr<network::transport::parked_read> read) override {
        mTaken.push_back(std::move(read));
    }

private:
    std::vector<std::shared_ptr<network::transport::parked_read>> mTaken;
};

// The descriptors of this process open on the socket named `socket` ("socket:[inode]").
int descriptorsOn(const std::string& socket) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error).string() == socket) ++count;
    }
    return count;
}

// A read parked for a caller's thread makes the connection a second descriptor for the I/O
// thread's watch, which must close with the connection when its pool drops it.
TEST(AsioConnectionPoolTest, TheWatchsDescriptorGoesWithTheConnectionItsPoolDrops) {
    Listener listener;
    auto pool = asio_connection_pool::create(io(), std::chrono::milliseconds(100));
    auto connection = listener.connect();
    const int descriptor =
        static_cast<boost::asio::ip::tcp::socket*>(connection->native_handle_for_options())->native_handle();
    const std::string socket = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(descriptor)).string();
    ASSERT_EQ(descriptorsOn(socket), 1);

    ReaderNeverAsleep reader;
    network::transport::receive_buffer buffer;
    std::promise<boost::system::error_code> read;
    network::transport::set_this_thread_caller_reader(&reader);
    connection->read(buffer, 1, 16, [&read](const boost::system::error_code& error) { read.set_value(error); });
    network::transport::set_this_thread_caller_reader(nullptr);
    listener.sendFromServerEnd(0, "x");
    std::future<boost::system::error_code> reading = read.get_future();
    ASSERT_EQ(reading.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_FALSE(reading.get());
    EXPECT_EQ(buffer.size(), 1u);
    EXPECT_EQ(descriptorsOn(socket), 2) << "the watch waits on a descriptor of its own";

    pool->release(std::move(connection));
    ASSERT_TRUE(testsupport::waitUntil([&] { return pool->idle_count() == 0; }));
    EXPECT_TRUE(testsupport::waitUntil([&] { return descriptorsOn(socket) == 0; }));
}

// A connection opened past the limit, because the one the limit allows had waited on its caller
// beyond the grace, is kept when it ends only while that wait lasts beyond the grace: a caller
// that went on and now waits only a moment, as a reader one step behind does, holds the limit
// again, and the extra connection goes.
TEST(AsioConnectionPoolTest, AConnectionPastTheLimitIsKeptOnlyWhileTheOtherWaitsBeyondTheGrace) {
    Listener listener;
    auto pool = asio_connection_pool::create(io(), asio_connection_pool::kSweepInterval, 1);
    connection_grant granted;
    ASSERT_TRUE(pool->acquire_or_wait(granted, {}));
    auto holder = listener.connect();
    holder->hold_slot(std::move(granted.slot));
    holder->waits_on_caller(true);

    std::promise<connection_grant> later;
    ASSERT_FALSE(pool->acquire_or_wait(
        granted,
        {[] { return true; }, [&later](connection_grant grant) { later.set_value(std::move(grant)); }, &later}));
    std::future<connection_grant> granting = later.get_future();
    ASSERT_EQ(granting.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    connection_grant past = granting.get();
    ASSERT_TRUE(past.slot) << "no slot once the holder waited beyond the grace";
    auto extra = listener.connect();
    extra->hold_slot(std::move(past.slot));
    EXPECT_EQ(pool->open_count(), 2);

    pool->release(extra);
    EXPECT_EQ(pool->idle_count(), 1u) << "dropped while the holder still waits on its caller";
    ASSERT_EQ(pool->acquire(), extra);

    // The holder's caller goes on, and a moment later keeps it waiting again.
    holder->waits_on_caller(false);
    holder->waits_on_caller(true);
    pool->release(std::move(extra));
    EXPECT_EQ(pool->idle_count(), 0u) << "kept past the limit for a wait within the grace";
    EXPECT_EQ(pool->open_count(), 1);
}

}  // namespace
