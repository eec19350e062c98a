#include "Network/Transfers/ResponseBodyPipe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "HttpTransport/BodyLender.h"

namespace network {
namespace {

using Take = pplx::task<const std::vector<uint8_t>*>;

pplx::task<size_t> write(const ResponseBodyPipe& pipe, const std::string& bytes) {
    return pipe.output().streambuf().putn_nocopy(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// The pipe as the transport sees it: the memory it receives a body into.
transport::body_lender& lender(const ResponseBodyPipe& pipe) {
    auto* found = dynamic_cast<transport::body_lender*>(pipe.output().streambuf().get_base().get());
    if (!found) throw std::logic_error("the pipe lends no memory");
    return *found;
}

// Receives `bytes` into the pipe's loan as the transport's socket reads do, one room at a
// time; the loan must have room for all of them.
void receive(transport::body_lender& lent, const std::string& bytes) {
    size_t done = 0;
    for (auto space = lent.prepare(bytes.size()); space.size() > 0; space = lent.prepare(bytes.size() - done)) {
        std::memcpy(space.data(), bytes.data() + done, space.size());
        lent.commit(space.size());
        done += space.size();
    }
    ASSERT_EQ(done, bytes.size());
}

std::string text(const std::vector<uint8_t>* piece) { return piece ? std::string(piece->begin(), piece->end()) : ""; }

TEST(ResponseBodyPipeTest, AWriteLargerThanThePipeWaitsUntilTheReaderMadeRoom) {
    ResponseBodyPipe pipe(10, 5);
    const std::string body = "abcdefghijklmnopqrstuvwxy";
    pplx::task<size_t> written = write(pipe, body);
    EXPECT_FALSE(written.is_done()) << "only 10 of 25 bytes fit";

    std::string received;
    for (int i = 0; i < 5; ++i) {
        Take got = pipe.input().next(false);
        ASSERT_TRUE(got.is_done());
        EXPECT_EQ(5u, got.get()->size());
        received += text(got.get());
    }
    EXPECT_EQ(body, received);
    EXPECT_EQ(body.size(), written.get());
}

TEST(ResponseBodyPipeTest, ATakeWaitsForAWholePieceOrTheEnd) {
    ResponseBodyPipe pipe(64, 8);
    Take first = pipe.input().next(false);
    EXPECT_FALSE(first.is_done());
    write(pipe, "abc").wait();
    EXPECT_FALSE(first.is_done());
    write(pipe, "defghijk").wait();
    EXPECT_EQ("abcdefgh", text(first.get()));

    Take second = pipe.input().next(false);
    EXPECT_FALSE(second.is_done());
    pipe.output().close().wait();
    EXPECT_EQ("ijk", text(second.get()));
    EXPECT_EQ(nullptr, pipe.input().next(false).get());

    // Taking what has arrived, a reader gets the bytes as they come.
    ResponseBodyPipe arriving(64, 8);
    write(arriving, "abc").wait();
    EXPECT_EQ("abc", text(arriving.input().next(true).get()));
    Take more = arriving.input().next(true);
    EXPECT_FALSE(more.is_done());
    write(arriving, "de").wait();
    EXPECT_EQ("de", text(more.get()));
}

TEST(ResponseBodyPipeTest, TheClientsFailureComesAfterTheBytesBeforeIt) {
    ResponseBodyPipe pipe(64, 8);
    write(pipe, "abc").wait();
    pipe.output().close(std::make_exception_ptr(std::runtime_error("connection reset"))).wait();
    EXPECT_EQ("abc", text(pipe.input().next(false).get()));
    EXPECT_THROW(pipe.input().next(false).get(), std::runtime_error);

    // A reader already waiting hears of the failure too.
    ResponseBodyPipe waiting(64, 8);
    Take got = waiting.input().next(false);
    waiting.output().close(std::make_exception_ptr(std::runtime_error("timed out"))).wait();
    EXPECT_THROW(got.get(), std::runtime_error);

    // A failure while a receive is under way (a cancel, a time-out) waits for its end: the
    // bytes committed before the failure come first, those after it nowhere, and the memory
    // the socket may still be writing into is not the reader's meanwhile.
    ResponseBodyPipe receiving(64, 8);
    transport::body_lender& lent = lender(receiving);
    ASSERT_EQ(12u, lent.lend(12).get());
    receive(lent, "abcdefghij");
    EXPECT_EQ(10u, lent.repay());
    ASSERT_EQ(12u, lent.lend(12).get());
    receive(lent, "k");
    EXPECT_EQ("abcdefgh", text(receiving.input().next(false).get()));
    Take rest = receiving.input().next(false);
    receiving.output().close(std::make_exception_ptr(std::runtime_error("cancelled"))).wait();
    EXPECT_FALSE(rest.is_done()) << "the filling piece is still lent";
    receive(lent, "l");
    EXPECT_EQ(1u, lent.repay());
    EXPECT_EQ("ijk", text(rest.get()));
    EXPECT_THROW(receiving.input().next(false).get(), std::runtime_error);
    EXPECT_THROW(lent.lend(8).get(), std::runtime_error);
}

TEST(ResponseBodyPipeTest, ReceivesAndWritesFailOnceTheReaderIsGone) {
    ResponseBodyPipe pipe(8, 4);
    pplx::task<size_t> written = write(pipe, "abcdefghijkl");
    EXPECT_FALSE(written.is_done());
    pipe.input().close();
    EXPECT_THROW(written.get(), std::runtime_error);
    EXPECT_THROW(write(pipe, "more").get(), std::runtime_error);
    EXPECT_THROW(lender(pipe).lend(4).get(), std::runtime_error);

    // A reader that goes without closing does the same, to a receive waiting for room.
    Concurrency::streams::ostream output;
    pplx::task<size_t> orphan;
    {
        ResponseBodyPipe dropped(8, 4);
        output = dropped.output();
        transport::body_lender& lent = lender(dropped);
        ASSERT_EQ(8u, lent.lend(100).get());
        receive(lent, "abcdefgh");
        lent.repay();
        orphan = lent.lend(4);
        EXPECT_FALSE(orphan.is_done());
    }
    EXPECT_THROW(orphan.get(), std::runtime_error);

    // A reader that goes while the socket writes into a loan leaves that memory in place
    // until the loan ends.
    ResponseBodyPipe pipe2(8, 4);
    transport::body_lender& lent = lender(pipe2);
    ASSERT_EQ(8u, lent.lend(8).get());
    pipe2.input().close();
    receive(lent, "abcdefgh");
    EXPECT_EQ(8u, lent.repay());
    EXPECT_EQ(0u, pipe2.capacity()) << "the pieces go with the reader";
}

// The transport receives into one piece while the reader holds another; a piece goes back
// to the transport only with the reader's next take, and never twice.
TEST(ResponseBodyPipeTest, ThePieceTheReaderHoldsIsNeverReceivedInto) {
    constexpr size_t kPiece = 16;
    struct Case {
        const char* name;
        size_t readAhead;
    };
    const Case cases[] = {{"two pieces", 2 * kPiece}, {"five pieces", 5 * kPiece}};
    for (const Case& c : cases) {
        ResponseBodyPipe pipe(c.readAhead, kPiece);
        transport::body_lender& lent = lender(pipe);
        std::string sent;
        std::string received;
        int next = 0;
        auto fill = [&](size_t count) {
            std::string bytes;
            for (size_t i = 0; i < count; ++i) bytes += static_cast<char>('a' + next++ % 26);
            receive(lent, bytes);
            lent.repay();
            sent += bytes;
        };
        const std::vector<uint8_t>* held = nullptr;
        std::string heldCopy;
        pplx::task<size_t> loan = lent.lend(1000);
        // Each round the transport fills every piece it may, then the reader takes one (and
        // gives the one before back); what the reader holds stays as it was meanwhile.
        for (int round = 0; round < 40; ++round) {
            while (loan.is_done()) {
                fill(loan.get());
                if (held) {
                    EXPECT_EQ(heldCopy, text(held)) << c.name << " round " << round;
                }
                loan = lent.lend(1000);
            }
            const bool givesBack = held != nullptr;
            Take taken = pipe.input().next(false);
            ASSERT_TRUE(taken.is_done()) << c.name;
            held = taken.get();
            heldCopy = text(held);
            received += heldCopy;
            if (givesBack) {
                EXPECT_TRUE(loan.is_done()) << c.name << ": the piece given back makes room";
            }
            EXPECT_LE(pipe.capacity(), c.readAhead) << c.name;
        }
        fill(loan.get());
        pipe.output().close().wait();
        for (Take taken = pipe.input().next(false); taken.get(); taken = pipe.input().next(false)) {
            received += text(taken.get());
        }
        EXPECT_EQ(sent, received) << c.name;
    }
}

TEST(ResponseBodyPipeTest, ThePieceHeldOutlivesTheClientAndThePipe) {
    ResponseBodyReader reader;
    const std::vector<uint8_t>* held = nullptr;
    {
        ResponseBodyPipe pipe(64, 8);
        reader = pipe.input();
        write(pipe, "abcdefgh").wait();
        held = reader.next(false).get();
        pipe.output().close().wait();
    }
    // The client's end and the pipe are gone; the reader's piece is still its own.
    EXPECT_EQ("abcdefgh", text(held));
    EXPECT_EQ(nullptr, reader.next(false).get());
    reader.close();

    // A close from elsewhere (a cancel) while the reader still reads its piece leaves the piece
    // in place, with the bytes on their way dropped.
    ResponseBodyPipe pipe(64, 8);
    write(pipe, "abcdefghijkl").wait();
    held = pipe.input().next(false).get();
    pipe.input().close();
    EXPECT_EQ("abcdefgh", text(held));
    EXPECT_EQ(nullptr, pipe.input().next(false).get());
}

TEST(ResponseBodyPipeTest, WhatThePipeHoldsGrowsWithTheBytesWaitingNotWithTheReadAhead) {
    // Not a multiple of the piece: the pipe holds whole pieces only.
    constexpr size_t kReadAhead = 1000 * 1000;
    constexpr size_t kPiece = 64 * 1024;
    const std::string block = std::string(kPiece, 'x');

    // A small body takes what it carries, received or written.
    {
        ResponseBodyPipe pipe(kReadAhead, kPiece);
        EXPECT_EQ(0u, pipe.capacity());
        transport::body_lender& lent = lender(pipe);
        ASSERT_EQ(1000u, lent.lend(1000).get());
        receive(lent, std::string(1000, 'y'));
        lent.repay();
        EXPECT_EQ(1000u, pipe.capacity());
        write(pipe, "tail").wait();
        pipe.output().close().wait();
        EXPECT_EQ(std::string(1000, 'y') + "tail", text(pipe.input().next(false).get()));
        EXPECT_LT(pipe.capacity(), 4000u);
    }
    // A large body whose reader keeps up holds two pieces, however long it is.
    {
        ResponseBodyPipe pipe(kReadAhead, kPiece);
        transport::body_lender& lent = lender(pipe);
        for (int i = 0; i < 64; ++i) {
            ASSERT_EQ(kPiece, lent.lend(kPiece).get());
            receive(lent, block);
            lent.repay();
            EXPECT_EQ(kPiece, pipe.input().next(false).get()->size());
        }
        EXPECT_EQ(2 * kPiece, pipe.capacity());
    }
    // A large body whose reader lags: the pipe reads ahead by at most the read-ahead, and
    // every byte comes out in order.
    {
        ResponseBodyPipe pipe(kReadAhead, kPiece);
        transport::body_lender& lent = lender(pipe);
        std::string sent;
        pplx::task<size_t> loan = lent.lend(300 * 1000);
        for (int i = 0; loan.is_done(); ++i) {
            const std::string next = std::string(loan.get(), static_cast<char>('a' + i % 26));
            receive(lent, next);
            lent.repay();
            sent += next;
            loan = lent.lend(300 * 1000);
        }
        EXPECT_EQ(kReadAhead / kPiece * kPiece, pipe.capacity());
        EXPECT_EQ(sent.size(), pipe.capacity());
        pipe.output().close().wait();
        EXPECT_THROW(loan.get(), std::runtime_error) << "the body ended";
        std::string received;
        for (Take taken = pipe.input().next(false); taken.get(); taken = pipe.input().next(false)) {
            received += text(taken.get());
        }
        EXPECT_EQ(sent, received);
    }
}

// Whole pieces' memory outlives its pipe and is received into again by later bodies: a piece
// that grows into it keeps the bytes it held and shows none of an earlier body's.
TEST(ResponseBodyPipeTest, APieceGrownIntoMemoryAnEarlierBodyLeftCarriesOnlyItsOwnBytes) {
    constexpr size_t kPiece = ChunkLoopRunner::kTransferChunkSize;
    for (int body = 0; body < 3; ++body) {
        {
            ResponseBodyPipe earlier(2 * kPiece, kPiece);
            transport::body_lender& lent = lender(earlier);
            ASSERT_EQ(2 * kPiece, lent.lend(2 * kPiece).get());
            receive(lent, std::string(2 * kPiece, 'o'));
            lent.repay();
            EXPECT_EQ(kPiece, earlier.input().next(false).get()->size());
        }
        ResponseBodyPipe pipe(2 * kPiece, kPiece);
        // What came with the head is written first, into a piece of its size; the socket's
        // reads then grow it into a whole one.
        const std::string head(1000 + body, 'h');
        write(pipe, head).wait();
        transport::body_lender& lent = lender(pipe);
        const std::string rest(kPiece - head.size() + 10, 'b');
        ASSERT_EQ(rest.size(), lent.lend(rest.size()).get());
        receive(lent, rest);
        lent.repay();
        pipe.output().close().wait();
        EXPECT_EQ(head + rest.substr(0, kPiece - head.size()), text(pipe.input().next(false).get()));
        EXPECT_EQ(std::string(10, 'b'), text(pipe.input().next(false).get()));
        EXPECT_EQ(nullptr, pipe.input().next(false).get());
    }
}

}  // namespace
}  // namespace network
