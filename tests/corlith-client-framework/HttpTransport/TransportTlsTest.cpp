// TLS through real handshakes: OpenSSL's verification with the host check, the certificate
// callback that can only refuse and runs off the I/O threads, the platform's evaluation when
// OpenSSL cannot verify, the error a refused handshake reports, the server name, the negotiated
// cipher and stapled OCSP answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include "platform/system/Thread.h"
#include "platform/system/TrustEvaluation.h"
#include "support/TransportTestKit.h"
#include "tests/platform/system/support/TestEnvironment.h"
#include "tests/support/NginxServer.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/TransportThreads.h"
#include "tests/support/WaitUntil.h"

namespace {

using testsupport::NginxServer;
using transporttest::Exchange;
using transporttest::fetch;
using transporttest::get;
using namespace std::chrono_literals;

// OpenSSL 3 packs the library number and the reason into one value: 20 << 23 gives 0x0A000000 for
// its SSL library, and 0x86 (134) is the reason. In decimal the whole is 167772294, the number the
// clashing-hash test looks for in its child's output.
constexpr int kCertificateVerifyFailed = 0x0A000086;
// The same library part with reason 0x148 (328). The OCSP test expects this code, so a chain
// refused for its certificates cannot pass there as one refused for its staple.
constexpr int kInvalidStatusResponse = 0x0A000148;

// Options for a server with one route, whose body "fine" some tests compare. The options are
// returned by value, so a test may still add serverDirectives before it makes the server.
NginxServer::Options serving(const testsupport::ServerTls& tls) {
    NginxServer::Options options;
    options.tls = tls;
    options.add(testsupport::answerRoute("= /ok", 200, "text/plain", "fine"));
    return options;
}

const testing_certs::TestCertificate& otherHostLeaf() {
    return testsupport::loopbackLeaf("tls-other-host", "DNS:other.test");
}

// The server has to send the intermediate beside the leaf: clients here are given the root at
// most, and could not link the leaf to it otherwise.
testsupport::ServerTls withIntermediate(const testing_certs::TestCertificate& leaf) {
    return testsupport::serverTls(leaf, {testsupport::loopbackIntermediate().pem});
}

// What the certificate callback was told.
struct Heard {
    // Guards chains, because the callback fills it on a thread of the transport while the test
    // runs on its own.
    std::mutex mutex;
    // One entry for each call, in call order. Tests that read this without the lock do so only
    // after their fetch has returned.
    std::vector<std::shared_ptr<network::certificate_info>> chains;

    // The returned function captures this, so a Heard must outlive every client that may still
    // call it; the tests declare it ahead of the configuration and the client. The answer is fixed
    // when the callback is made and does not depend on the chain.
    network::transport::http_client_config::certificate_chain_callback_t callback(bool answer) {
        return [this, answer](const std::shared_ptr<network::certificate_info>& chain) {
            std::lock_guard<std::mutex> lock(mutex);
            chains.push_back(chain);
            return answer;
        };
    }
    // Copies the verified flag of each chain heard. An empty result means the callback was never
    // asked, which is why comparing it with {} tests more than the verdict.
    std::vector<bool> verdicts() {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<bool> seen;
        for (const auto& chain : chains) seen.push_back(chain->verified);
        return seen;
    }
};

// The failure has to carry the transport's own text as well as OpenSSL's code. The category is
// checked beside the value, since an error number means something only within its category. EXPECT
// rather than ASSERT lets the caller go on to its next case after a mismatch.
void expectRefusedHandshake(const Exchange& exchange, int code, const std::string& name) {
    EXPECT_FALSE(exchange.answered) << name;
    EXPECT_EQ(exchange.what, "Error in SSL handshake") << name;
    EXPECT_EQ(exchange.error.value(), code) << name << ": " << exchange.error.message();
    EXPECT_STREQ(exchange.error.category().name(), "asio.ssl") << name;
}

TEST(TransportTlsTest, TheCallbackSeesTheChainOpenSslVerifiedOncePerConnection) {
    NginxServer server(serving(testsupport::loopbackServerTls()));
    Heard heard;
    std::vector<std::string> ciphers;
    network::transport::http_client_config config = transporttest::trustingTestRoot();
    config.set_certificate_chain_callback(heard.callback(true));
    // Kept apart from the certificate callback to show that the cipher too is reported for the
    // handshake and not for each request.
    config.set_negotiated_cipher_callback([&](const std::string& name) { ciphers.push_back(name); });
    auto client = transporttest::client(server.origin(), config);
    // The second request rides the connection that the first one opened, so two answers go with a
    // single handshake and the counts below stay at one.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(fetch(*client, get("/ok")).ok());

    ASSERT_EQ(heard.chains.size(), 1u) << "once per handshake, none for the reused connection";
    const network::certificate_info& chain = *heard.chains[0];
    EXPECT_TRUE(chain.verified);
    EXPECT_EQ(chain.verification_error, 0);
    EXPECT_EQ(chain.host_name, "127.0.0.1");
    // The server sends two certificates, the leaf and the intermediate. The third can only come
    // from the client's own trust, so a size of 3 shows that the callback gets the chain as
    // verified and not as received.
    ASSERT_EQ(chain.certificate_chain.size(), 3u) << "leaf, intermediate, and the root OpenSSL found";
    EXPECT_EQ(chain.certificate_chain[1], testsupport::loopbackIntermediate().der);
    EXPECT_EQ(chain.certificate_chain[2], testing_certs::TestPki::instance().root().der);
    ASSERT_EQ(ciphers.size(), 1u);
    EXPECT_FALSE(ciphers[0].empty());
}

// Runs one table through three judges: OpenSSL's verification, the host check and the callback. A
// case passes only if each judge that is in force agrees, and the recorded verdicts show whether
// the callback was reached at all.
TEST(TransportTlsTest, VerdictsOfOpenSslTheHostAndTheCallback) {
    NginxServer rightHost(serving(testsupport::loopbackServerTls()));
    NginxServer wrongHost(serving(withIntermediate(otherHostLeaf())));
    struct Case {
        const char* name;
        const NginxServer& server;
        bool trustTestRoot;
        bool validate;
        bool callbackOnly;
        bool answer;
        bool passes;
        // What the callback should be told, one entry per call. {false} means that it was asked
        // about a chain that had failed, {} that it was not asked.
        std::vector<bool> heard;
    };
    // A true answer never rescues a failed chain: an unknown root is heard as {false} and refused
    // whether or not the callback alone is to decide. A wrong host under ordinary verification
    // fails before the callback is asked, hence {}, while callback-only verification passes it on
    // as {false}. With validation off even a callback that would refuse is left out, and the wrong
    // host is served.
    const Case cases[] = {
        {"trusted, callback accepts", rightHost, true, true, false, true, true, {true}},
        {"trusted, callback refuses", rightHost, true, true, false, false, false, {true}},
        {"another host's certificate", wrongHost, true, true, false, true, false, {}},
        {"another host's, the callback told of it", wrongHost, true, true, true, true, false, {false}},
        {"a root nobody trusts", rightHost, false, true, false, true, false, {false}},
        {"a root nobody trusts, the callback alone", rightHost, false, true, true, true, false, {false}},
        {"validation off", wrongHost, false, false, false, false, true, {}},
    };
    for (const Case& c : cases) {
        Heard heard;
        // The plain configuration knows nothing of the test root, so the chain of a correct server
        // ends at an unknown issuer.
        network::transport::http_client_config config =
            c.trustTestRoot ? transporttest::trustingTestRoot() : network::transport::http_client_config();
        config.set_validate_certificates(c.validate);
        config.set_callback_only_verification(c.callbackOnly);
        config.set_certificate_chain_callback(heard.callback(c.answer));
        // The client is a temporary that lives to the end of this full expression, so it outlasts
        // the fetch. Each case starts with a client and a Heard of its own.
        const Exchange exchange = fetch(*transporttest::client(c.server.origin(), config), get("/ok"));
        if (c.passes) {
            EXPECT_TRUE(exchange.ok()) << c.name << ": " << exchange.what;
        } else {
            expectRefusedHandshake(exchange, kCertificateVerifyFailed, c.name);
        }
        // Checked for passing and failing cases alike: a right outcome with a wrong count or
        // verdict would mean that another judge had decided.
        EXPECT_EQ(heard.verdicts(), c.heard) << c.name;
    }
    // A callback that throws refuses the chain; the handshake fails and nothing else does.
    network::transport::http_client_config config = transporttest::trustingTestRoot();
    // Atomic because the callback counts on a thread of the transport while the test reads the
    // number on its own.
    std::atomic<int> calls{0};
    config.set_certificate_chain_callback([&](const std::shared_ptr<network::certificate_info>&) -> bool {
        ++calls;
        throw std::runtime_error("the callback failed");
    });
    expectRefusedHandshake(fetch(*transporttest::client(rightHost.origin(), config), get("/ok")),
                           kCertificateVerifyFailed, "a callback that throws");
    // Exactly one call: the refused handshake is not tried again behind the caller's back.
    EXPECT_EQ(calls, 1);
    // A new client to the same server is answered, so the exception neither ended the process nor
    // left the transport unable to serve.
    EXPECT_TRUE(fetch(*transporttest::client(rightHost.origin()), get("/ok")).ok());
}

// Every request below ends its connection (the server keeps none alive), so each opens a new
// one, which resumes the TLS session of its pool: one whose chain the same settings accepted for
// this host. The session of other judging settings is never offered, so their judge sees the
// chain of every handshake, and a session whose chain was refused is never kept.
TEST(TransportTlsTest, ASessionResumesOnlyWhereTheSameSettingsAcceptedItsChain) {
    // Both versions are run because they hand sessions over at different times: TLS 1.2 within the
    // handshake, TLS 1.3 in tickets that the server sends after it. A session must be kept or
    // dropped correctly in either order.
    for (const char* protocol : {"TLSv1.2", "TLSv1.3"}) {
        SCOPED_TRACE(protocol);
        NginxServer::Options options = serving(testsupport::loopbackServerTls());
        options.serverDirectives = {std::string("ssl_protocols ") + protocol + ";", "keepalive_requests 1;"};
        NginxServer server(options);
        // How many log entries have been read so far. It starts again with each server, as each
        // has a log of its own.
        size_t logged = 0;
        // Asks for one entry more than were read and returns the field of that newest one: the
        // first call asks for 1 and reads index 0, the second asks for 2 and reads index 1. A
        // refused handshake carries no request and so adds no entry; call this once after each
        // answered request and not after a refusal. nginx writes "r" for a resumed session and "."
        // for a new one.
        auto sessionOfNext = [&] {
            const std::vector<web::json::value> entries = server.accessLog(logged + 1);
            return testsupport::logField(entries.at(logged++), "sessionReused");
        };

        // A pinned client: the chain it refused leaves no session behind.
        std::atomic<int> asked{0};
        network::transport::http_client_config pinned = transporttest::trustingTestRoot();
        // Refuses the first chain and accepts later ones: the first call compares 1 > 1, the
        // second 2 > 1. The same client thus meets its own refusal again with unchanged settings.
        pinned.set_certificate_chain_callback(
            [&](const std::shared_ptr<network::certificate_info>&) { return ++asked > 1; });
        auto pinnedClient = transporttest::client(server.origin(), pinned);
        expectRefusedHandshake(fetch(*pinnedClient, get("/ok")), kCertificateVerifyFailed, "refused first");
        ASSERT_TRUE(fetch(*pinnedClient, get("/ok")).ok());
        // A resumed handshake would have skipped the callback and left the count at 1. The second
        // call shows that the refused handshake's session was not used.
        EXPECT_EQ(asked, 2) << "the refused chain's session was resumed";
        EXPECT_EQ(sessionOfNext(), ".");
        // Now an accepted session exists, so this request resumes it. The count staying at 2
        // together with "r" in the log tells a real resumption from a new handshake that forgot to
        // ask.
        ASSERT_TRUE(fetch(*pinnedClient, get("/ok")).ok());
        EXPECT_EQ(asked, 2) << "a resumed handshake presents no chain";
        EXPECT_EQ(sessionOfNext(), "r");

        // Clients of the same settings share the session, one client after another.
        ASSERT_TRUE(fetch(*transporttest::client(server.origin()), get("/ok")).ok());
        EXPECT_EQ(sessionOfNext(), ".") << "the pinned client's session went to another judge";
        ASSERT_TRUE(fetch(*transporttest::client(server.origin()), get("/ok")).ok());
        EXPECT_EQ(sessionOfNext(), "r");

        // A pinned host refuses what it did not judge: the callback of another client is asked.
        Heard heard;
        network::transport::http_client_config refusing = transporttest::trustingTestRoot();
        refusing.set_certificate_chain_callback(heard.callback(false));
        // Sessions accepted for this host already exist by now. Resuming one would have let this
        // client through without its callback being asked.
        expectRefusedHandshake(fetch(*transporttest::client(server.origin(), refusing), get("/ok")),
                               kCertificateVerifyFailed, "another callback");
        EXPECT_EQ(heard.verdicts(), std::vector<bool>{true});

        // A session of a client that checks nothing never spares a checking client its check.
        network::transport::http_client_config trustAll;
        trustAll.set_validate_certificates(false);
        for (const char* expected : {".", "r"}) {
            ASSERT_TRUE(fetch(*transporttest::client(server.origin(), trustAll), get("/ok")).ok());
            EXPECT_EQ(sessionOfNext(), expected) << "checking nothing";
        }
        // The client that checks nothing has just left a session for this very host. Were it
        // offered here, the server would be accepted without its root being trusted, so a refusal
        // is the proof that it was not.
        expectRefusedHandshake(
            fetch(*transporttest::client(server.origin(), network::transport::http_client_config()), get("/ok")),
            kCertificateVerifyFailed, "a root this client does not trust");
    }
}

// A trust file rewritten in place to name another root, with its size and its modification time
// kept (as cp -p, touch -r or tar leave them), is another trust: the next client neither rides a
// connection nor resumes a session that the old root accepted, and the new root refuses the
// server.
TEST(TransportTlsTest, ATrustFileRewrittenWithItsSizeAndTimeKeptIsReadAgain) {
    const std::string root = testing_certs::TestPki::instance().root().pem;
    const std::string unrelated =
        testing_certs::TestPki::instance()
            .factory()
            .make("rewritten-trust-root",
                  {"/CN=Corlith Rewritten Trust Root", testing_certs::KeyType::ec(), "", testing_certs::kCaExtensions})
            .pem;
    // Text after a PEM block is no certificate: both files end padded to one size.
    const size_t size = std::max(root.size(), unrelated.size());
    auto padded = [size](std::string pem) {
        pem.resize(size, '\n');
        return pem;
    };
    // The two ways an old verdict could survive the rewrite: through a connection that is still
    // open, or through a session resumed on a new one. keepalive_requests 1 makes the server close
    // after each answer and so leaves only the second way.
    struct Case {
        const char* name;
        std::vector<std::string> serverDirectives;
    };
    const Case cases[] = {
        {"on a kept connection", {}},
        {"on a new connection that would resume the session", {"keepalive_requests 1;"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NginxServer::Options options = serving(testsupport::loopbackServerTls());
        options.serverDirectives = c.serverDirectives;
        NginxServer server(options);
        testing_support::TestFolder folder;
        const std::string anchors = folder.write("anchors.pem", padded(root));
        network::transport::http_client_config config;
        config.set_extra_trust_anchors_file(anchors);
        // Two clients in turn, so that a kept connection or session is there and in use before the
        // file changes. Without that, the refusal at the end would say nothing about reuse.
        for (int i = 0; i < 2; ++i) {
            const Exchange exchange = fetch(*transporttest::client(server.origin(), config), get("/ok"));
            ASSERT_TRUE(exchange.ok()) << exchange.what;
        }

        // Taken before the write and put back after it, so that the time cannot give the change
        // away.
        const std::filesystem::file_time_type modified = std::filesystem::last_write_time(anchors);
        // The stream is a temporary and closes at the end of this statement. The content is
        // therefore written before the old time is restored; a later flush would set a new time
        // again.
        std::ofstream(anchors, std::ios::binary | std::ios::trunc) << padded(unrelated);
        std::filesystem::last_write_time(anchors, modified);
        // If the sizes differed, a client that compares only size and time would notice the
        // change, and the test would pass without proving that the content counts.
        ASSERT_EQ(std::filesystem::file_size(anchors), size);
        expectRefusedHandshake(fetch(*transporttest::client(server.origin(), config), get("/ok")),
                               kCertificateVerifyFailed, c.name);
    }
}

// The callback is caller code: it runs on a completion thread, and one that waits holds up its
// own exchange only, never the other exchanges of its I/O thread (a client keeps all of its
// exchanges on one).
TEST(TransportTlsTest, ACallbackThatWaitsHoldsUpOnlyItsOwnExchange) {
    NginxServer server(serving(testsupport::loopbackServerTls()));
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    std::mutex mutex;
    // The thread id and name of each callback call, in order. Its being empty also tells the
    // callback that it is the first, and its filling tells the test that the callback has been
    // entered.
    std::vector<std::pair<int, std::string>> threads;
    // Set if the first callback gave up after its 60 seconds, which is what happens when the
    // second exchange cannot finish before it.
    bool waitedInVain = false;
    network::transport::http_client_config config = transporttest::trustingTestRoot();
    // Only the first call waits; the second returns at once. The lock is let go before the wait,
    // because the second callback and the test's own checks need the same mutex.
    config.set_certificate_chain_callback([&](const std::shared_ptr<network::certificate_info>&) {
        bool first = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            first = threads.empty();
            threads.emplace_back(platform::thread::currentId(), platform::thread::currentName());
        }
        // The bound lets a failing test end. The future from std::async waits for its thread when
        // it is destroyed, so an early return from the test would otherwise hang on a callback
        // that nobody releases.
        if (first && released.wait_for(60s) != std::future_status::ready) {
            std::lock_guard<std::mutex> lock(mutex);
            waitedInVain = true;
        }
        return true;
    });
    auto client = transporttest::client(server.origin(), config);
    // fetch blocks until its exchange ends, so the held one needs a thread of its own while the
    // test makes the second request.
    auto held = std::async(std::launch::async, [&] { return fetch(*client, get("/ok")); });
    // The second request may start only once the first callback is really waiting, or the two
    // could change places and the wrong one would be held.
    ASSERT_TRUE(testsupport::waitUntil([&] {
        std::lock_guard<std::mutex> lock(mutex);
        return !threads.empty();
    }));
    // The first connection is busy, so this one makes a second, on the same I/O thread.
    const Exchange other = fetch(*client, get("/ok"));
    EXPECT_TRUE(other.ok()) << other.what;
    {
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_FALSE(waitedInVain) << "the other exchange waited for the held callback";
    }
    // Released only after the second exchange has been checked. The held one then goes on to a
    // normal answer, so waiting delays an exchange without harming it.
    release.set_value();
    const Exchange first = held.get();
    EXPECT_TRUE(first.ok()) << first.what;
    EXPECT_EQ(first.body, "fine");

    // The ids of the transport's I/O threads. Neither callback may have run on one of them, and
    // the thread name confirms where they did run.
    const std::set<int> transportThreads = testsupport::transportThreadIds();
    ASSERT_EQ(threads.size(), 2u);
    for (const auto& [id, name] : threads) {
        EXPECT_EQ(transportThreads.count(id), 0u) << name;
        EXPECT_EQ(name, "transport-done");
    }
}

// While the callback is asked, the request's time-out and its cancellation still end it.
TEST(TransportTlsTest, ATimeOutOrCancellationEndsTheWaitForTheCallback) {
    NginxServer server(serving(testsupport::loopbackServerTls()));
    for (const bool cancel : {false, true}) {
        SCOPED_TRACE(cancel ? "cancelled" : "timed out");
        std::promise<void> release;
        // A shared future, because the callback takes a copy of it. After its wait the callback
        // touches nothing but that copy: the request has ended by then, and the locals of this
        // round need no longer be in use.
        const std::shared_future<void> released = release.get_future().share();
        std::atomic<int> asked{0};
        network::transport::http_client_config config = transporttest::trustingTestRoot();
        // The cancelled case gets 60 seconds so that its time-out cannot come first. The other
        // gets 5, which leaves room to reach the callback before the time runs out.
        config.set_timeout(cancel ? std::chrono::seconds(60) : std::chrono::seconds(5));
        config.set_certificate_chain_callback([&, released](const std::shared_ptr<network::certificate_info>&) {
            ++asked;
            released.wait_for(60s);
            return true;
        });
        pplx::cancellation_token_source source;
        auto ended = std::async(std::launch::async, [&] {
            return fetch(*transporttest::client(server.origin(), config), get("/ok"), source.get_token());
        });
        // Makes sure that the handshake has got as far as the callback. A cancellation sent
        // earlier would end the request in another phase and test something else.
        ASSERT_TRUE(testsupport::waitUntil([&] { return asked > 0; }));
        if (cancel) source.cancel();
        // 30 seconds lies between the 5 second time-out and the 60 seconds the callback may wait.
        // A request ready within it cannot have been waiting for the callback to return.
        ASSERT_EQ(ended.wait_for(30s), std::future_status::ready) << "the request waited for the callback";
        const Exchange exchange = ended.get();
        EXPECT_FALSE(exchange.answered);
        // The comparison is by error condition, so an error of another category matches if it
        // stands for the same condition.
        EXPECT_EQ(exchange.error, cancel ? std::errc::operation_canceled : std::errc::timed_out)
            << exchange.error.message();
        // Let go only now, after the request has been seen to end while its callback was still
        // waiting.
        release.set_value();
        EXPECT_EQ(asked, 1);
    }
}

TEST(TransportTlsTest, TheServerNameGoesOnlyForHostNames) {
    NginxServer server(serving(testsupport::loopbackServerTls()));
    struct Case {
        const char* name;
        std::string host;
        bool sni;
        // The name the server should log; an empty text stands for a hello without a server name.
        std::string logged;
    };
    const Case cases[] = {
        {"a host name", "localhost", true, "localhost"},
        {"the extension switched off", "localhost", false, ""},
        {"an address", "127.0.0.1", true, ""},
    };
    // Grows with each request because all cases share one server and one log. Asking for that many
    // entries makes the last one the entry of the present case.
    size_t requests = 0;
    for (const Case& c : cases) {
        network::transport::http_client_config config = transporttest::trustingTestRoot();
        config.set_tlsext_sni_enabled(c.sni);
        // The same server is reached under either name, and its certificate has to fit both, as
        // the request must succeed before the log is worth reading.
        const Exchange exchange = fetch(*transporttest::client(server.origin(c.host), config), get("/ok"));
        ASSERT_TRUE(exchange.ok()) << c.name << ": " << exchange.what;
        const auto log = server.accessLog(++requests);
        EXPECT_EQ(testsupport::logField(log.back(), "serverName"), c.logged) << c.name;
    }
}

// The platform's trust store holds only the test root while it lives.
struct TestRootIsThePlatformsAnchor {
    TestRootIsThePlatformsAnchor() {
        platform::overrideTrustAnchors(
            std::vector<platform::DerCertificate>{testing_certs::TestPki::instance().root().der});
    }
    // Passing nullopt drops the override. An empty list is something else: it leaves a platform
    // that trusts nothing, which the folder test relies on. Doing this in the destructor also
    // covers a test that an ASSERT ends early.
    ~TestRootIsThePlatformsAnchor() { platform::overrideTrustAnchors(std::nullopt); }
};

// OpenSSL gets an empty store and so cannot reach an anchor; the verdict then comes from the
// platform. The callback is still asked once, with the platform's result and error in place of
// OpenSSL's, and its refusal still counts.
TEST(TransportTlsTest, ThePlatformDecidesWhenOpenSslCannotVerify) {
    // Called for its effect: the intermediate must exist in the factory before the next statement
    // names it as the issuer.
    testsupport::loopbackIntermediate();
    // Valid from 48 hours ago to 24 hours ago, so it ended a day before the test runs. Its names
    // fit the server, which leaves the date as the only fault.
    const auto& expired = testing_certs::TestPki::instance().factory().make(
        "tls-expired", {"/CN=expired.server.test", testing_certs::KeyType::ec(), "loopback-intermediate",
                        testsupport::loopbackExtensions(), -std::chrono::hours(48), -std::chrono::hours(24)});
    NginxServer trusted(serving(testsupport::loopbackServerTls()));
    NginxServer wrongHost(serving(withIntermediate(otherHostLeaf())));
    NginxServer expiredServer(serving(withIntermediate(expired)));
    // Declared after the servers and alive to the end of the test, so the block after the loop
    // relies on it as well.
    TestRootIsThePlatformsAnchor anchor;
    struct Case {
        const char* name;
        const NginxServer& server;
        bool passes;
        long error;
    };
    const Case cases[] = {
        {"a chain to the platform's anchor", trusted, true, X509_V_OK},
        {"another host's certificate", wrongHost, false, X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"an expired certificate", expiredServer, false, X509_V_ERR_CERT_HAS_EXPIRED},
    };
    for (const Case& c : cases) {
        Heard heard;
        network::transport::http_client_config config;
        // OpenSSL's own store is empty, so OpenSSL verifies nothing.
        config.set_ssl_context_callback([](boost::asio::ssl::context& context) {
            SSL_CTX_set_cert_store(context.native_handle(), X509_STORE_new());
        });
        config.set_certificate_chain_callback(heard.callback(true));
        const Exchange exchange = fetch(*transporttest::client(c.server.origin(), config), get("/ok"));
        if (c.passes) {
            EXPECT_TRUE(exchange.ok()) << c.name << ": " << exchange.what;
        } else {
            expectRefusedHandshake(exchange, kCertificateVerifyFailed, c.name);
        }
        // One call even for the wrong host. In the earlier table that case was never heard of,
        // because there OpenSSL had verified the chain itself; here the platform's failed verdict
        // is passed on with its reason.
        ASSERT_EQ(heard.chains.size(), 1u) << c.name;
        EXPECT_EQ(heard.chains[0]->verified, c.passes) << c.name;
        EXPECT_EQ(heard.chains[0]->verification_error, c.error) << c.name;
        if (c.passes) {
            ASSERT_EQ(heard.chains[0]->certificate_chain.size(), 3u) << c.name;
            EXPECT_EQ(heard.chains[0]->certificate_chain[2], testing_certs::TestPki::instance().root().der)
                << c.name << ": the chain as the platform built it, to an anchor the server did not send";
        }
    }
    {  // The callback can still refuse what the platform trusts.
        Heard heard;
        network::transport::http_client_config config;
        config.set_ssl_context_callback([](boost::asio::ssl::context& context) {
            SSL_CTX_set_cert_store(context.native_handle(), X509_STORE_new());
        });
        config.set_certificate_chain_callback(heard.callback(false));
        expectRefusedHandshake(fetch(*transporttest::client(trusted.origin(), config), get("/ok")),
                               kCertificateVerifyFailed, "refused by the callback");
    }
}

// The name a certificate folder keeps the test root under: the hash of its subject.
std::string rootsFileName() {
    const testing_certs::TestCertificate& root = testing_certs::TestPki::instance().root();
    // The BIO only reads the string's own memory and copies nothing. It may be freed right after
    // parsing, since the certificate does not depend on it.
    BIO* text = BIO_new_mem_buf(root.pem.data(), static_cast<int>(root.pem.size()));
    X509* certificate = PEM_read_bio_X509(text, nullptr, nullptr, nullptr);
    BIO_free(text);
    if (!certificate) return std::string();
    // Room enough: eight hexadecimal digits, ".0" and the closing zero take 11 of the 16 bytes.
    char name[16];
    // The suffix numbers the files that share one hash, beginning at 0. With a single file in the
    // folder it has to be .0, or the look-up would not find it.
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(certificate));
    X509_free(certificate);
    return name;
}

// The test root in a certificate folder as the system keeps one.
void putRootInFolder(const std::string& folder) {
    const std::string name = rootsFileName();
    ASSERT_FALSE(name.empty());
    std::ofstream(folder + "/" + name) << testing_certs::TestPki::instance().root().pem;
}

// The system's trust store is made once a process, from the environment it starts with, so
// each case runs in a process of its own. The platform trusts nothing there: the verdict is
// OpenSSL's alone.
TEST(TransportTlsTest, TheSystemsTrustComesFromItsFolderOrTheBundleTheEnvironmentNames) {
    // The process id keeps runs side by side out of each other's folders. It also gives each child
    // its own pair, as a child runs this test from the top.
    const std::string base = testing::TempDir() + "system-trust-" + std::to_string(::getpid());
    const std::string withRoot = base + "/with-root";
    const std::string empty = base + "/empty";
    std::filesystem::create_directories(withRoot);
    std::filesystem::create_directories(empty);
    putRootInFolder(withRoot);
    struct Case {
        const char* name;
        // The pointers lead into withRoot, empty and rootFile, which are declared before the cases
        // and outlive them.
        const char* folder;
        const char* bundle;  // nullptr: none named
        bool trusted;
    };
    const std::string rootFile = testsupport::testRootFile();
    const Case cases[] = {
        {"the root in the folder", withRoot.c_str(), nullptr, true},
        {"the root in the bundle the environment names", empty.c_str(), rootFile.c_str(), true},
        {"the root in neither", empty.c_str(), nullptr, false},
    };
    // In this style the child starts the test program anew instead of going on from a fork. It has
    // no threads and no trust store left over from earlier tests, so the environment set in the
    // child is the one its store is made from.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Case& c : cases) {
        // The environment is set before the child's first handshake, and a bundle inherited from
        // outside is unset so that it cannot supply a root. The bundle case still names the empty
        // folder, which leaves the bundle as the only source. The server has its own scope because
        // _Exit runs no destructors. The exit code carries the result: 0 for an answer, 1 for a
        // refusal, so the untrusted case expects 1.
        EXPECT_EXIT(
            {
                ::setenv("SSL_CERT_DIR", c.folder, 1);
                if (c.bundle) {
                    ::setenv("SSL_CERT_FILE", c.bundle, 1);
                } else {
                    ::unsetenv("SSL_CERT_FILE");
                }
                platform::overrideTrustAnchors(std::vector<platform::DerCertificate>{});
                bool answered = false;
                {
                    NginxServer server(serving(testsupport::loopbackServerTls()));
                    answered = fetch(*transporttest::client(server.origin(), {}), get("/ok")).ok();
                }
                // The folders this process made for itself, as it ran the test anew.
                std::filesystem::remove_all(base);
                std::_Exit(answered ? 0 : 1);
            },
            testing::ExitedWithCode(c.trusted ? 0 : 1), "")
            << c.name;
    }
    std::filesystem::remove_all(base);
}

// A certificate folder whose file under the hash of the server's root names another CA (two
// subjects of one hash): OpenSSL's look-up there leaves errors of its own in the thread's
// queue, and the refused handshake must still report its own failure. Run in a process of its
// own, as the system's store is made once a process from its environment.
TEST(TransportTlsTest, ARefusalReportsTheHandshakesOwnErrorAfterAClashingSubjectHash) {
    const std::string folder = testing::TempDir() + "clashing-hash-" + std::to_string(::getpid());
    std::filesystem::create_directories(folder);
    // A CA with another subject than the test root. Saved under the root's hash, it is found by
    // the look-up and then does not match the issuer that was sought.
    const testing_certs::TestCertificate& other = testing_certs::TestPki::instance().factory().make(
        "clashing-root", {"/CN=Corlith Clashing Root", testing_certs::KeyType::ec(), "", testing_certs::kCaExtensions});
    const std::string name = rootsFileName();
    ASSERT_FALSE(name.empty());
    std::ofstream(folder + "/" + name) << other.pem;
    // The bundle holds only the other CA too. Naming it keeps a default bundle of the machine out
    // of the child's trust.
    const std::string bundle = folder + "/bundle.pem";
    std::ofstream(bundle) << other.pem;
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child checks the code and the text itself and exits with 0 only if both are right. It
    // also prints them, and the parent matches that line: 167772294 is 0x0A000086, so a failure
    // shows which error was reported instead.
    EXPECT_EXIT(
        {
            ::setenv("SSL_CERT_DIR", folder.c_str(), 1);
            ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
            // The platform's store too is made anew from this environment.
            platform::overrideTrustAnchors(std::nullopt);
            Exchange exchange;
            {
                NginxServer server(serving(testsupport::loopbackServerTls()));
                exchange = fetch(*transporttest::client(server.origin(), {}), get("/ok"));
            }
            std::fprintf(stderr, "%s: %d %s\n", exchange.what.c_str(), exchange.error.value(),
                         exchange.error.message().c_str());
            std::filesystem::remove_all(folder);
            const bool right = !exchange.answered && exchange.error.value() == kCertificateVerifyFailed &&
                               exchange.error.message() == "certificate verify failed";
            std::_Exit(right ? 0 : 1);
        },
        testing::ExitedWithCode(0), "Error in SSL handshake: 167772294 certificate verify failed");
    std::filesystem::remove_all(folder);
}

// Sets the context to security level 2 and offers chains that are sound but for one weak part. The
// result must be the same whether OpenSSL finds the root itself or the platform's store decides,
// so the weaker route cannot be taken by leaving OpenSSL without a root.
TEST(TransportTlsTest, ThePlatformRefusesWhatTheTlsContextsLevelCallsWeak) {
    testsupport::loopbackIntermediate();
    testing_certs::CertificateFactory& factory = testing_certs::TestPki::instance().factory();
    // OpenSSL rates a 1024-bit RSA key at about 80 bits of strength, and level 2 asks for 112,
    // which takes 2048 bits. The signature on this leaf is left as the factory makes it, so only
    // the key fails.
    const auto& rsa1024 = factory.make("tls-rsa-1024", {"/CN=rsa1024.server.test", testing_certs::KeyType::rsa(1024),
                                                        "loopback-intermediate", testsupport::loopbackExtensions()});
    // The reverse of the leaf above: an EC key that is strong enough, under a signature made with
    // SHA-1.
    const auto& sha1 = factory.make("tls-sha1",
                                    {"/CN=sha1.server.test", testing_certs::KeyType::ec(), "loopback-intermediate",
                                     testsupport::loopbackExtensions()},
                                    false, "sha1");
    // Would answer any request that got through, so a missing answer in this test comes from the
    // client's refusal and not from a silent server.
    const auto answerOk = [](testsupport::ScriptedServer::Connection& connection) {
        connection.readRequest();
        connection.write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfine");
        connection.hold();
    };
    // Servers that still present such chains: at the system's own level they would not load them.
    testsupport::ScriptedServer rsa1024Server(answerOk, withIntermediate(rsa1024), "127.0.0.1", 0);
    testsupport::ScriptedServer sha1Server(answerOk, withIntermediate(sha1), "127.0.0.1", 0);
    TestRootIsThePlatformsAnchor anchor;
    struct Case {
        const char* name;
        std::string origin;
        long error;
    };
    const Case cases[] = {
        {"an RSA-1024 leaf", rsa1024Server.origin(), X509_V_ERR_EE_KEY_TOO_SMALL},
        {"a SHA-1 signed leaf", sha1Server.origin(), X509_V_ERR_CA_MD_TOO_WEAK},
    };
    for (const Case& c : cases) {
        // Two leaves with each setting make four handshakes. The error expected depends on the
        // leaf alone and not on who judged it.
        for (const bool opensslKnowsTheRoot : {false, true}) {
            const std::string name = std::string(c.name) + (opensslKnowsTheRoot ? ", root known to OpenSSL" : "");
            Heard heard;
            network::transport::http_client_config config =
                opensslKnowsTheRoot ? transporttest::trustingTestRoot() : network::transport::http_client_config();
            config.set_ssl_context_callback([opensslKnowsTheRoot](boost::asio::ssl::context& context) {
                // Set on the context, which is OpenSSL's own setting. The cases without a root in
                // OpenSSL show that the platform's verdict is held to this level too.
                SSL_CTX_set_security_level(context.native_handle(), 2);
                // Otherwise OpenSSL's own store is empty, so OpenSSL verifies nothing and the
                // platform's store, which holds the root, decides.
                if (!opensslKnowsTheRoot) SSL_CTX_set_cert_store(context.native_handle(), X509_STORE_new());
            });
            config.set_certificate_chain_callback(heard.callback(true));
            expectRefusedHandshake(fetch(*transporttest::client(c.origin, config), get("/ok")),
                                   kCertificateVerifyFailed, name);
            // The callback answers true, yet the handshake fails: it hears of the weak chain once,
            // as not verified, and cannot let it pass.
            ASSERT_EQ(heard.chains.size(), 1u) << name;
            EXPECT_FALSE(heard.chains[0]->verified) << name;
            EXPECT_EQ(heard.chains[0]->verification_error, c.error) << name;
        }
    }
}

// Every chain here is good, so the stapled answer alone decides. A revoked or unreadable answer
// ends the handshake, while a responder that gives no verdict does not.
TEST(TransportTlsTest, StapledOcspAnswers) {
    testing_certs::CertificateFactory& factory = testing_certs::TestPki::instance().factory();
    // Both leaves name localhost and the loopback addresses, so the host check passes. They are
    // two certificates because each OCSP answer speaks of one leaf.
    const auto& goodLeaf = testsupport::loopbackLeaf("ocsp-good", "DNS:localhost, IP:127.0.0.1, IP:::1");
    const auto& revokedLeaf = testsupport::loopbackLeaf("ocsp-revoked", "DNS:localhost, IP:127.0.0.1, IP:::1");
    testsupport::ServerTls good = withIntermediate(goodLeaf);
    // The flag says whether the answer calls the leaf revoked: false here, true for the other leaf
    // below.
    good.ocspResponseFile = testsupport::ocspResponseFile(goodLeaf, false);
    testsupport::ServerTls revoked = withIntermediate(revokedLeaf);
    revoked.ocspResponseFile = testsupport::ocspResponseFile(revokedLeaf, true);
    testsupport::ServerTls garbage = testsupport::loopbackServerTls();
    // Plain text where an encoded answer belongs. The client must take a staple it cannot parse as
    // a failure and not as if none had been sent.
    garbage.ocspResponseFile = factory.write("garbage.ocsp", "this is no OCSP response");
    testsupport::ServerTls tryLater = testsupport::loopbackServerTls();
    // An OCSPResponse of status tryLater (3) and no body.
    tryLater.ocspResponseFile = factory.write("try-later.ocsp", std::string("\x30\x03\x0A\x01\x03", 5));

    NginxServer goodServer(serving(good));
    NginxServer revokedServer(serving(revoked));
    // Answers one request and then keeps the connection open, so the body "fine" arrives if and
    // only if the client accepted the staple.
    const auto answerOk = [](testsupport::ScriptedServer::Connection& connection) {
        connection.readRequest();
        connection.write("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nfine");
        connection.hold();
    };
    testsupport::ScriptedServer garbageServer(answerOk, garbage);
    testsupport::ScriptedServer tryLaterServer(answerOk, tryLater);
    struct Case {
        const char* name;
        std::string origin;
        bool passes;
    };
    // "Try later" passes because such an answer holds no statement about the certificate. It is a
    // well-formed response, unlike the garbage, which is refused.
    const Case cases[] = {
        {"good", goodServer.origin(), true},
        {"revoked", revokedServer.origin(), false},
        {"not an OCSP response", garbageServer.origin(), false},
        {"the responder said try later", tryLaterServer.origin(), true},
    };
    for (const Case& c : cases) {
        const Exchange exchange = fetch(*transporttest::client(c.origin), get("/ok"));
        if (c.passes) {
            EXPECT_TRUE(exchange.ok()) << c.name << ": " << exchange.what;
            EXPECT_EQ(exchange.body, "fine") << c.name;
        } else {
            // The code for a bad status answer and not the one for a failed chain: it shows that
            // the certificates were accepted and the staple was the reason.
            expectRefusedHandshake(exchange, kInvalidStatusResponse, c.name);
        }
    }
}

}  // namespace
