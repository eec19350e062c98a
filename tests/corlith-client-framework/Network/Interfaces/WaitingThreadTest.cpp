// A caller's thread that waits for its answers reads them itself on a kept-alive connection: what
// ends the exchange while the thread sleeps on the socket (the answer, the time-out, a cancel
// from another thread, the peer's close of the kept connection, the caller that stops waiting)
// wakes it and ends the request as it would have ended on the I/O thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <cpprest/http_client.h>
#include <pplx/pplxtasks.h>

#include "HttpTransport/HttpClientConfig.h"
#include "HttpTransport/Transport.h"
#include "Network/Interfaces/WaitingThread.h"
#include "platform/system/Thread.h"
#include "tests/support/LoopbackPki.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/WaitUntil.h"

namespace {

using testsupport::ScriptedServer;
using namespace std::chrono_literals;

const char* const kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
const std::string kLongOk =
    "HTTP/1.1 200 OK\r\nX-Padding: " + std::string(6000, 'p') + "\r\nContent-Length: 2\r\n\r\nok";

// What ends the exchange the caller's thread sleeps in.
enum class Ending {
    Answer,       // the server answers after a while
    LongAnswer,   // the same with a head longer than one read takes, in one TLS record
    TimeOut,      // the server never answers; the request's time-out ends it
    Cancel,       // another thread cancels the request
    StaleReuse,   // the server closes the kept connection as the request reaches it
    CallerStops,  // the caller stops waiting before the answer comes
    // The server answers at once, while the caller blocks on something else first, beyond the
    // request's time-out:
    CallerBusy,             // then waits
    CallerNeverWaits,       // never waits; its wait goes later
    CallerBusyLongTimeOut,  // never waits, and the time-out is far: only the answer's coming ends it
};

// How long a busy caller blocks on something else.
constexpr auto kBusy = 3s;

// How the request ended, and on which thread its answer was read.
struct ReadOutcome {
    bool ended = false;
    bool ok = false;
    std::error_code error;
    std::string body;
    int readOn = 0;
};

// Runs a continuation inside the call that completes its task: on the thread that read the
// answer.
class CompletingThread final : public pplx::scheduler_interface {
public:
    void schedule(pplx::TaskProc_t proc, void* param) override { proc(param); }
};

// Sends `request` from a caller's thread that waits for its answer, and waits as
// RestAnswerWait does, for the response rather than a REST answer: the reads handed to the
// thread run in its sleep. `stopAfter` hands them over once that long passed.
ReadOutcome sendAndWait(web::http::client::http_client& client, web::http::http_request request,
                        const pplx::cancellation_token& token, std::optional<std::chrono::milliseconds> stopAfter,
                        Ending ending = Ending::Answer) {
    const std::shared_ptr<network::WaitingThread> thread = network::WaitingThread::thisThread(nullptr);
    thread->expect();
    auto readOn = std::make_shared<std::atomic<int>>(0);
    pplx::task<web::http::http_response> task = network::transport::request(client, std::move(request), token);
    // The response is not there yet: the server answers later, or not at all.
    // A task that ended before its continuation was set runs it here, at once: its answer was
    // read elsewhere, as this thread had not yet waited (-1).
    auto setting = std::make_shared<std::atomic<bool>>(true);
    task.then(
        [readOn, thread, setting, caller = platform::thread::currentId()](pplx::task<web::http::http_response>) {
            const int id = platform::thread::currentId();
            *readOn = setting->load() && id == caller ? -1 : id;
            thread->signal();
        },
        pplx::task_options(std::make_shared<CompletingThread>()));
    setting->store(false);
    if (ending == Ending::CallerBusy || ending == Ending::CallerNeverWaits || ending == Ending::CallerBusyLongTimeOut) {
        std::this_thread::sleep_for(kBusy);
    }
    if (ending == Ending::CallerNeverWaits || ending == Ending::CallerBusyLongTimeOut) {
        // Far short of the long time-out: the answer came at once.
        testsupport::waitUntil([&] { return task.is_done(); }, 20s);
    }
    const auto start = std::chrono::steady_clock::now();
    const auto until = start + 60s;
    while (ending != Ending::CallerNeverWaits && ending != Ending::CallerBusyLongTimeOut && !task.is_done() &&
           std::chrono::steady_clock::now() < until) {
        if (stopAfter && std::chrono::steady_clock::now() - start >= *stopAfter) {
            thread->handOverReads();
            task.wait();
            break;
        }
        thread->open();
        thread->sleep(stopAfter ? std::chrono::steady_clock::duration(*stopAfter)
                                : std::chrono::steady_clock::duration(until - std::chrono::steady_clock::now()));
        thread->close();
    }
    thread->stopExpecting();
    ReadOutcome outcome;
    if (!task.is_done()) return outcome;
    outcome.ended = true;
    try {
        web::http::http_response response = task.get();
        outcome.readOn = readOn->load();
        const std::vector<unsigned char> body = response.extract_vector().get();
        outcome.body.assign(body.begin(), body.end());
        outcome.ok = response.status_code() == 200;
    } catch (const web::http::http_exception& e) {
        outcome.error = e.error_code();
    }
    return outcome;
}

enum class Reader { Caller, Elsewhere, Either };

TEST(WaitingThreadTest, TheCallersThreadReadsItsAnswerAndWakesForWhateverEndsTheExchange) {
    struct Case {
        const char* name;
        Ending ending;
        bool ok;
        std::errc error;
        // Where the answer is read: on the caller's thread, on the I/O thread, or either.
        Reader reader;
        // Connections the server saw in all (the first, kept, and any opened again).
        int connections;
    };
    const Case cases[] = {
        {"answered while the caller sleeps", Ending::Answer, true, std::errc(), Reader::Caller, 1},
        // Over TLS what the first read left in TLS is read on the I/O thread: the socket's
        // readiness would not show it.
        {"a long head answered while the caller sleeps", Ending::LongAnswer, true, std::errc(), Reader::Either, 1},
        {"timed out while the caller sleeps", Ending::TimeOut, false, std::errc::timed_out, Reader::Either, 1},
        {"cancelled from another thread", Ending::Cancel, false, std::errc::operation_canceled, Reader::Either, 1},
        {"the kept connection closed as it was reused", Ending::StaleReuse, true, std::errc(), Reader::Elsewhere, 2},
        {"the caller stops waiting", Ending::CallerStops, true, std::errc(), Reader::Elsewhere, 1},
        {"the caller blocks elsewhere past the time-out, then waits", Ending::CallerBusy, true, std::errc(),
         Reader::Elsewhere, 1},
        {"the caller blocks elsewhere past the time-out and never waits", Ending::CallerNeverWaits, true, std::errc(),
         Reader::Elsewhere, 1},
        {"the caller blocks elsewhere and never waits, the time-out far", Ending::CallerBusyLongTimeOut, true,
         std::errc(), Reader::Elsewhere, 1},
    };
    for (const bool tls : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(tls ? "TLS, " : "plain, ") + c.name);
            struct Seen {
                std::mutex mutex;
                std::condition_variable changed;
                bool received = false;
                bool rowEnded = false;
                int requests = 0;
                int warmUps = 0;
            } seen;
            ScriptedServer server(
                [&](ScriptedServer::Connection& connection) {
                    for (;;) {
                        const std::string request = connection.readRequest();
                        if (request.empty()) return;
                        std::unique_lock<std::mutex> lock(seen.mutex);
                        ++seen.requests;
                        const bool warmUp = request.rfind("GET /warm ", 0) == 0;
                        if (warmUp) ++seen.warmUps;
                        // The answer after a resend comes at once.
                        const bool atOnce = c.ending == Ending::CallerBusy || c.ending == Ending::CallerNeverWaits ||
                                            c.ending == Ending::CallerBusyLongTimeOut;
                        if (warmUp || seen.received || atOnce) {
                            if (!warmUp) {
                                seen.received = true;
                                seen.changed.notify_all();
                            }
                            lock.unlock();
                            connection.write(kOk);
                            continue;
                        }
                        seen.received = true;
                        seen.changed.notify_all();
                        if (c.ending == Ending::StaleReuse) {
                            lock.unlock();
                            connection.closeAbruptly();
                            return;
                        }
                        // Answered after the caller went to sleep (or the row ended it first).
                        const bool answers = c.ending == Ending::Answer || c.ending == Ending::LongAnswer ||
                                             c.ending == Ending::CallerStops;
                        if (seen.changed.wait_for(lock, answers ? 300ms : 30s, [&] { return seen.rowEnded; })) return;
                        lock.unlock();
                        connection.write(c.ending == Ending::LongAnswer ? kLongOk : kOk);
                    }
                },
                tls ? std::optional<testsupport::ServerTls>(testsupport::loopbackServerTls()) : std::nullopt);
            network::transport::http_client_config config;
            config.set_extra_trust_anchors_file(testsupport::testRootFile());
            config.set_timeout(c.ending == Ending::TimeOut                                              ? 1s
                               : c.ending == Ending::CallerBusy || c.ending == Ending::CallerNeverWaits ? 2s
                                                                                                        : 30s);
            auto client = network::transport::make_http_client(server.origin(), config);
            // A handshake on a loaded machine may take longer than a short time-out: asked again.
            bool warm = false;
            for (int attempt = 0; attempt < 10 && !warm; ++attempt) {
                web::http::http_request first(web::http::methods::GET);
                first.set_request_uri("/warm");
                try {
                    warm = network::transport::request(*client, first).get().status_code() == 200;
                } catch (const web::http::http_exception&) {
                }
            }
            ASSERT_TRUE(warm);
            const int connected = server.connections();

            web::http::http_request request(web::http::methods::GET);
            request.set_request_uri("/answer");
            pplx::cancellation_token_source cancel;
            std::thread canceller;
            if (c.ending == Ending::Cancel) {
                canceller = std::thread([&] {
                    std::unique_lock<std::mutex> lock(seen.mutex);
                    seen.changed.wait_for(lock, 30s, [&] { return seen.received; });
                    lock.unlock();
                    // Most likely asleep on the connection by now; either way the cancel must end it.
                    std::this_thread::sleep_for(100ms);
                    cancel.cancel();
                });
            }
            const std::optional<std::chrono::milliseconds> stopAfter =
                c.ending == Ending::CallerStops ? std::optional<std::chrono::milliseconds>(50ms) : std::nullopt;
            const ReadOutcome outcome = sendAndWait(*client, request, cancel.get_token(), stopAfter, c.ending);
            {
                std::lock_guard<std::mutex> lock(seen.mutex);
                seen.rowEnded = true;
            }
            seen.changed.notify_all();
            if (canceller.joinable()) canceller.join();

            ASSERT_TRUE(outcome.ended) << "the caller's thread slept through the end of its exchange";
            EXPECT_EQ(outcome.ok, c.ok) << outcome.error.message();
            if (c.ok) {
                EXPECT_EQ(outcome.body, "ok");
            } else {
                EXPECT_EQ(outcome.error, c.error) << outcome.error.message();
            }
            if (c.reader == Reader::Caller) {
                EXPECT_EQ(outcome.readOn, platform::thread::currentId()) << "the answer was not read by its caller";
            } else if (c.reader == Reader::Elsewhere) {
                EXPECT_NE(outcome.readOn, platform::thread::currentId());
            }
            EXPECT_EQ(server.connections(), connected + c.connections - 1);
            {
                std::lock_guard<std::mutex> lock(seen.mutex);
                // The request, and its one resend after a stale connection.
                EXPECT_EQ(seen.requests - seen.warmUps, c.ending == Ending::StaleReuse ? 2 : 1)
                    << "the request went out again";
            }
        }
    }
}

// Requests of two callers' threads on the same origin at once: each thread reads its own
// answer on a connection of its own, and neither wakes for the other's.
TEST(WaitingThreadTest, TwoCallersThreadsEachReadTheirOwnAnswers) {
    ScriptedServer server(
        [](ScriptedServer::Connection& connection) {
            for (;;) {
                const std::string request = connection.readRequest();
                if (request.empty()) return;
                const std::string path = request.substr(4, request.find(' ', 4) - 4);
                const std::string body = path.substr(1);
                connection.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                                 body);
            }
        },
        testsupport::loopbackServerTls());
    network::transport::http_client_config config;
    config.set_extra_trust_anchors_file(testsupport::testRootFile());
    auto client = network::transport::make_http_client(server.origin(), config);
    constexpr int kRequests = 50;
    auto caller = [&](const std::string& name, int& wrong, int& readElsewhere) {
        for (int i = 0; i < kRequests; ++i) {
            web::http::http_request request(web::http::methods::GET);
            const std::string expected = name + std::to_string(i);
            request.set_request_uri("/" + expected);
            const ReadOutcome outcome = sendAndWait(*client, request, pplx::cancellation_token::none(), std::nullopt);
            if (!outcome.ok || outcome.body != expected) ++wrong;
            if (outcome.readOn != platform::thread::currentId()) ++readElsewhere;
        }
    };
    int wrong[2] = {0, 0};
    int readElsewhere[2] = {0, 0};
    std::thread first([&] { caller("a", wrong[0], readElsewhere[0]); });
    std::thread second([&] { caller("b", wrong[1], readElsewhere[1]); });
    first.join();
    second.join();
    EXPECT_EQ(wrong[0] + wrong[1], 0) << "a caller met another's answer, or none";
    // Each thread's first request may open its connection, whose answer the I/O thread reads,
    // and so is any answer that came before its caller slept on it: the server here answers at
    // once. Most find their caller asleep.
    EXPECT_LT(readElsewhere[0], kRequests / 2);
    EXPECT_LT(readElsewhere[1], kRequests / 2);
    EXPECT_LE(server.connections(), 2);
}

}  // namespace
