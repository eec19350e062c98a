#include "Network/Transfers/ResponseBodyPipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

namespace network {
namespace {

pplx::task<size_t> write(const ResponseBodyPipe& pipe, const std::string& bytes) {
    return pipe.output().streambuf().putn_nocopy(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Starts a read of up to `count` bytes into `into`, which must outlive the task.
pplx::task<size_t> read(const ResponseBodyPipe& pipe, std::vector<uint8_t>& into, size_t count) {
    into.assign(count, 0);
    return pipe.input().streambuf().getn(into.data(), count);
}

std::string text(const std::vector<uint8_t>& bytes, size_t count) {
    return std::string(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(count));
}

TEST(ResponseBodyPipeTest, AWriteLargerThanThePipeWaitsUntilTheReaderMadeRoom) {
    ResponseBodyPipe pipe(10);
    const std::string body = "abcdefghijklmnopqrstuvwxy";
    pplx::task<size_t> written = write(pipe, body);
    EXPECT_FALSE(written.is_done()) << "only 10 of 25 bytes fit";

    std::string received;
    std::vector<uint8_t> chunk;
    while (received.size() < body.size()) {
        pplx::task<size_t> got = read(pipe, chunk, 5);
        ASSERT_TRUE(got.is_done());
        received += text(chunk, got.get());
    }
    EXPECT_EQ(body, received);
    EXPECT_EQ(body.size(), written.get());
}

TEST(ResponseBodyPipeTest, AReadWaitsForItsWholeCountOrTheEnd) {
    ResponseBodyPipe pipe(64);
    std::vector<uint8_t> chunk;
    pplx::task<size_t> first = read(pipe, chunk, 8);
    EXPECT_FALSE(first.is_done());
    write(pipe, "abc").wait();
    EXPECT_FALSE(first.is_done());
    write(pipe, "defghijk").wait();
    EXPECT_EQ(8u, first.get());
    EXPECT_EQ("abcdefgh", text(chunk, 8));

    std::vector<uint8_t> rest;
    pplx::task<size_t> second = read(pipe, rest, 8);
    EXPECT_FALSE(second.is_done());
    pipe.output().close().wait();
    EXPECT_EQ(3u, second.get());
    EXPECT_EQ("ijk", text(rest, 3));
    std::vector<uint8_t> after;
    EXPECT_EQ(0u, read(pipe, after, 8).get());
}

TEST(ResponseBodyPipeTest, TheClientsFailureComesAfterTheBytesBeforeIt) {
    ResponseBodyPipe pipe(64);
    write(pipe, "abc").wait();
    pipe.output().close(std::make_exception_ptr(std::runtime_error("connection reset"))).wait();
    std::vector<uint8_t> chunk;
    EXPECT_EQ(3u, read(pipe, chunk, 8).get());
    std::vector<uint8_t> after;
    EXPECT_THROW(read(pipe, after, 8).get(), std::runtime_error);

    // A reader already waiting hears of the failure too.
    ResponseBodyPipe waiting(64);
    std::vector<uint8_t> pending;
    pplx::task<size_t> got = read(waiting, pending, 8);
    waiting.output().close(std::make_exception_ptr(std::runtime_error("timed out"))).wait();
    EXPECT_THROW(got.get(), std::runtime_error);
}

TEST(ResponseBodyPipeTest, WritesFailOnceTheReaderIsGone) {
    ResponseBodyPipe pipe(4);
    pplx::task<size_t> written = write(pipe, "abcdefgh");
    EXPECT_FALSE(written.is_done());
    pipe.input().close().wait();
    EXPECT_THROW(written.get(), std::runtime_error);
    EXPECT_THROW(write(pipe, "more").get(), std::runtime_error);

    // A reader that goes without closing does the same.
    Concurrency::streams::ostream output;
    pplx::task<size_t> orphan;
    {
        ResponseBodyPipe dropped(4);
        output = dropped.output();
        orphan = dropped.output().streambuf().putn_nocopy(reinterpret_cast<const uint8_t*>("abcdefgh"), 8);
    }
    EXPECT_THROW(orphan.get(), std::runtime_error);
}

TEST(ResponseBodyPipeTest, WhatThePipeHoldsGrowsWithTheBytesWaitingNotWithTheReadAhead) {
    // Not a power of two: the ring grows by doubling from its first size, and a cap it could
    // reach exactly would not show a ring grown past it.
    constexpr size_t kReadAhead = 1000 * 1000;
    constexpr size_t kSmallRing = 16 * 1024;
    const std::string block = std::string(64 * 1024, 'x');

    // A reader that waits takes a small body straight from the client: nothing is held.
    {
        ResponseBodyPipe pipe(kReadAhead);
        EXPECT_EQ(0u, pipe.capacity());
        std::vector<uint8_t> chunk;
        pplx::task<size_t> got = read(pipe, chunk, block.size());
        EXPECT_EQ(block.size(), write(pipe, block).get());
        EXPECT_EQ(block.size(), got.get());
        EXPECT_EQ(0u, pipe.capacity());
    }
    // A small body whose reader comes late: the pipe holds a small ring, the rest waits with
    // the client's write.
    {
        ResponseBodyPipe pipe(kReadAhead);
        pplx::task<size_t> written = write(pipe, block);
        EXPECT_FALSE(written.is_done());
        EXPECT_EQ(kSmallRing, pipe.capacity());
        std::vector<uint8_t> chunk;
        EXPECT_EQ(block.size(), read(pipe, chunk, block.size()).get());
        EXPECT_EQ(block, text(chunk, block.size()));
        EXPECT_EQ(block.size(), written.get());
    }
    // A large body whose reader lags: the pipe reads ahead by up to the whole read-ahead, and
    // every byte comes out in order.
    {
        ResponseBodyPipe pipe(kReadAhead);
        std::string sent;
        std::string received;
        std::vector<uint8_t> chunk;
        for (int i = 0; i < 64; ++i) {
            const std::string next = std::string(block.size(), static_cast<char>('a' + i % 26));
            sent += next;
            pplx::task<size_t> written = write(pipe, next);
            // Only what the pipe holds is read: the write's task may end a moment after its
            // last byte was taken (the library completes it on a pool thread).
            while (!written.is_done()) {
                const size_t held = pipe.input().streambuf().in_avail();
                if (held > 0) received += text(chunk, read(pipe, chunk, std::min<size_t>(held, 4096)).get());
            }
            EXPECT_LE(pipe.capacity(), kReadAhead);
        }
        EXPECT_EQ(kReadAhead, pipe.capacity());
        pipe.output().close().wait();
        for (size_t got = 1; got > 0;) {
            got = read(pipe, chunk, block.size()).get();
            received += text(chunk, got);
        }
        EXPECT_EQ(sent, received);
    }
}

}  // namespace
}  // namespace network
