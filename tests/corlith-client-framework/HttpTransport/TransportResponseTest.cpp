// Reading responses: status lines, header fields, every body framing, the decompressor, and
// what leaves a connection fit for the next request.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <cpprest/astreambuf.h>
#include <cpprest/producerconsumerstream.h>
#include <zlib.h>

#include "HttpTransport/BodyLender.h"
#include "HttpTransport/ByteStreamBufferBase.h"
#include "platform/system/Thread.h"
#include "support/TransportTestKit.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/TransportThreads.h"

namespace {

using transporttest::Exchange;
using transporttest::fetch;
using transporttest::get;

// What the server does after its answer.
enum class After {
    Close,   // closes the connection (FIN)
    Reset,   // resets it
    Hold,    // keeps it open, sending nothing more
    Repeat,  // answers every further request on it the same way
};

// Result of one serve() run: what each request came back with, and how many connections the server
// saw for them. When only one request was asked for, `second` stays default-constructed and says
// nothing.
struct Served {
    Exchange first;
    // A second request on the same client, when asked for.
    Exchange second;
    // Read after the last exchange ended. With two requests, 1 means the second went out on the
    // connection the first one left, and 2 means the client opened a fresh one.
    int connections = 0;
};

// Answers each request with `response`, then does `after`. Sends one request, or two when
// `twice`, on one client.
Served serve(const std::string& response, After after, bool twice = false,
             std::function<void(network::transport::http_client_config&)> configure = nullptr,
             const web::http::method& method = web::http::methods::GET) {
    // The script is run for each connection the client opens, so a second connection is answered
    // just like the first. It captures `response` and `after` by reference, which holds because
    // the server is a local of serve() and ends before they do.
    testsupport::ScriptedServer server([&](testsupport::ScriptedServer::Connection& connection) {
        do {
            // An empty request means that the client sent nothing more on this connection. For
            // After::Repeat this is the only way out of the loop, so the three checks below the
            // loop matter only to the other values.
            if (connection.readRequest().empty()) return;
            connection.write(response);
        } while (after == After::Repeat);
        if (after == After::Close) connection.closeAbruptly();
        if (after == After::Reset) connection.reset();
        if (after == After::Hold) connection.hold();
    });
    network::transport::http_client_config config;
    if (configure) configure(config);
    // Declared after the server, so the client is destroyed first when serve() returns.
    auto client = transporttest::client(server.origin(), config);
    web::http::http_request request(method);
    Served served;
    served.first = fetch(*client, request);
    // The same client but a new request object, so whether a connection is opened again depends
    // only on what the first response left behind in the client.
    if (twice) served.second = fetch(*client, web::http::http_request(method));
    // Must come after both exchanges: read any earlier, the count would miss a connection opened
    // for the second request.
    served.connections = server.connections();
    return served;
}

// Packs `text` as one complete gzip member in a single deflate call. That works because the output
// buffer is sized for the worst case up front, so Z_FINISH never has to stop for more room.
std::string gzipped(const std::string& text) {
    z_stream stream{};
    // 15 is zlib's largest window and adding 16 asks for a gzip header and trailer in place of the
    // zlib ones. With plain 15 the result would be what deflated() makes, and would not match
    // Content-Encoding: gzip.
    deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
    // deflateBound depends on the parameters the stream was set up with, so it is asked only after
    // deflateInit2.
    std::string out(deflateBound(&stream, text.size()) + 32, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    // avail_out is the room left over, so the difference is the number of bytes written: a
    // 100-byte buffer with 60 left holds 40 bytes of output.
    out.resize(out.size() - stream.avail_out);
    deflateEnd(&stream);
    return out;
}

// Packs `text` in zlib format, with its header and Adler-32 trailer, which is what the HTTP coding
// named deflate stands for. The gzip wrapper of gzipped() would be the wrong format here.
std::string deflated(const std::string& text) {
    uLongf size = compressBound(static_cast<uLong>(text.size()));
    std::string out(size, '\0');
    // `size` goes in as the capacity of `out` and comes back as the length written, which is why
    // the string is cut to it afterwards.
    compress(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(text.data()),
             static_cast<uLong>(text.size()));
    out.resize(size);
    return out;
}

// Frames `body` in chunks of `piece` bytes, the last one shorter when it does not divide evenly.
// chunked("hello", 2) gives 2 CRLF he CRLF, 2 CRLF ll CRLF, 1 CRLF o CRLF, then the zero chunk and
// the empty line that ends the trailers. An empty body gives just that ending. `piece` must not be
// 0, or the loop would not advance.
std::string chunked(const std::string& body, size_t piece) {
    std::string out;
    char size[16];
    for (size_t at = 0; at < body.size(); at += piece) {
        const std::string part = body.substr(at, piece);
        // Chunk sizes are hexadecimal without a prefix: the largest piece used in these tests,
        // 100000 bytes, is written as 186a0.
        std::snprintf(size, sizeof(size), "%zx", part.size());
        out += std::string(size) + "\r\n" + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// Runs each status line against a server that then holds the connection open, so an accepted
// answer must be complete from its bytes alone. Refused lines are told apart by a status of 0 in
// the table, and share one message and one error code.
TEST(TransportResponseTest, StatusLines) {
    struct Case {
        const char* name;
        std::string response;
        int status;  // 0: the status line is refused
        std::string reason;
        std::string body;
    };
    // The reason phrase keeps its inner blanks and loses the trailing one. 70000 does not fit in
    // 16 bits, so cutting it down to a status would give 4464 instead of a refusal. For the 100
    // and 103 rows the interim head is skipped and only the final answer is reported.
    const Case cases[] = {
        {"a plain one", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", 200, "OK", "hi"},
        {"no reason", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", 200, "", ""},
        {"a reason of words", "HTTP/1.1 404 Not  Found \r\nContent-Length: 0\r\n\r\n", 404, "Not  Found", ""},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\n.", 200, "OK", "."},
        {"the version in lower case", "http/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", 0, "", ""},
        {"another protocol", "ICY 200 OK\r\nContent-Length: 0\r\n\r\n", 0, "", ""},
        {"a code above 16 bits", "HTTP/1.1 70000 Big\r\nContent-Length: 0\r\n\r\n", 0, "", ""},
        {"no code", "HTTP/1.1 OK\r\nContent-Length: 0\r\n\r\n", 0, "", ""},
        {"100 before the answer", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
         201, "Created", "ok"},
        {"hints before the answer", "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
         204, "No Content", ""},
    };
    for (const Case& c : cases) {
        // With Hold, the 204 row also shows that a response without a length can end at its head:
        // waiting for a close here would not end the exchange.
        const Exchange exchange = serve(c.response, After::Hold).first;
        if (c.status == 0) {
            // A refused status line fails the request before a response is handed to the caller,
            // so `answered` stays false here, unlike failures that come up while a body is being
            // read.
            EXPECT_FALSE(exchange.answered) << c.name;
            EXPECT_EQ(exchange.what, "Invalid HTTP status line") << c.name;
            EXPECT_EQ(exchange.error, std::errc::protocol_error) << c.name << ": " << exchange.error.message();
            continue;
        }
        EXPECT_TRUE(exchange.ok()) << c.name << ": " << exchange.what;
        EXPECT_EQ(exchange.status, c.status) << c.name;
        EXPECT_EQ(exchange.reason, c.reason) << c.name;
        EXPECT_EQ(exchange.body, c.body) << c.name;
    }
}

// Covers each way the end of a body is found: by length, by chunks, by the connection closing, or
// by the method or status that rules a body out. A failing row is checked by its message, since
// the head and the body fail with different ones.
TEST(TransportResponseTest, BodyFramings) {
    struct Case {
        const char* name;
        std::string response;
        // Hold is used where the bytes must tell the client that the body is over. Close and Reset
        // are used where the end of the connection is itself what is tested, or where a refusal
        // must not be mistaken for a body read to the close.
        After after;
        std::string body;
        std::string failure;  // the failure's message; empty when the exchange succeeds
        // Has a default so that only the HEAD row needs to name a method.
        const char* method = "GET";
    };
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    // The same unframed body succeeds when the server closes and fails when it resets, so only an
    // orderly end completes it. In the row with both framings the length is 0, so getting "hello"
    // shows the chunks were followed. The HEAD, 204 and 304 rows announce bytes that are not sent:
    // waiting for them on a held connection would not finish.
    const Case cases[] = {
        {"a length, the body with the head", ok + "Content-Length: 10\r\n\r\n0123456789", After::Hold, "0123456789",
         ""},
        {"no length: until the server closes", ok + "\r\nall of it", After::Close, "all of it", ""},
        {"an empty length", ok + "Content-Length: \r\n\r\nall", After::Close, "",
         "Invalid Content-Length header in the response"},
        {"a repeated equal length", ok + "Content-Length: 3\r\ncontent-length: 3\r\n\r\nabc", After::Hold, "abc", ""},
        {"a length of letters", ok + "Content-Length: abc\r\n\r\n", After::Hold, "",
         "Invalid Content-Length header in the response"},
        {"two lengths that differ", ok + "Content-Length: 10\r\nContent-Length: 20\r\n\r\n", After::Hold, "",
         "Invalid Content-Length header in the response"},
        {"a length and a sign", ok + "Content-Length: +5\r\n\r\nhello", After::Hold, "",
         "Invalid Content-Length header in the response"},
        {"closed before the length", ok + "Content-Length: 100\r\n\r\n" + std::string(60, 'x'), After::Close, "",
         "Failed to read response body"},
        {"reset before the end", ok + "\r\npart", After::Reset, "", "Failed to read response body"},
        {"chunked beats a length",
         ok + "Transfer-Encoding: chunked\r\nContent-Length: 0\r\n\r\n5\r\nhello\r\n0\r\n\r\n", After::Hold, "hello",
         ""},
        {"chunked in any case", ok + "transfer-encoding: Chunked\r\n\r\n" + chunked("hello", 2), After::Hold, "hello",
         ""},
        {"another transfer coding before chunked", ok + "Transfer-Encoding: gzip, chunked\r\n\r\nraw", After::Close, "",
         "Unsupported transfer coding in the response: gzip"},
        {"HEAD announcing a body", ok + "Content-Length: 1000\r\n\r\n", After::Hold, "", "", "HEAD"},
        {"204 announcing a body", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", After::Hold, "", ""},
        {"304", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", After::Hold, "", ""},
    };
    for (const Case& c : cases) {
        const Exchange exchange = serve(c.response, c.after, false, nullptr, c.method).first;
        if (c.failure.empty()) {
            EXPECT_TRUE(exchange.ok()) << c.name << ": " << exchange.what;
            EXPECT_EQ(exchange.body, c.body) << c.name;
        } else {
            // Only `failed` is checked, not `answered`: a bad length is refused with the head,
            // while a body that is cut short fails after the response was handed on.
            EXPECT_TRUE(exchange.failed) << c.name;
            EXPECT_EQ(exchange.what, c.failure) << c.name;
        }
    }
}

// What frames a response's body, and every head that could be read two ways and is refused
// rather than guessed at. Each server closes after its answer, so a body read until the close
// would come back whole: a refusal can only come from the head.
TEST(TransportResponseTest, WhatFramesTheBodyAndWhatIsRefused) {
    // One row of the combined table. `name` is a std::string here because the names of the
    // generated rows are put together at run time.
    struct Case {
        std::string name;
        std::string response;
        std::string body;
        std::string failure;  // the failure's message; empty when the exchange succeeds
        int status = 200;
        const char* method = "GET";
    };
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    // A vector, so that the rows generated from the codings and those written out by hand go
    // through the same loop with the same checks.
    std::vector<Case> cases;

    // Transfer-Encoding: chunked alone frames the body, whatever Content-Length says beside it
    // (which the response then no longer carries); a coding we do not decode is refused and
    // named, never read by the length or the close.
    struct Codings {
        const char* name;
        std::string fields;
        const char* refused;  // the coding named in the refusal; nullptr when read as chunked
    };
    // An empty list element is skipped, and field lines of the same name count as one list. A list
    // of chunked and another coding is refused whichever comes first, and the message names the
    // other one. Chunked given twice is refused too, and so is chunked with a parameter. Identity
    // gets no special treatment: it is refused like gzip.
    const Codings codings[] = {
        {"chunked", "Transfer-Encoding: chunked\r\n", nullptr},
        {"chunked in capitals, with blanks", "Transfer-Encoding:  CHUNKED \r\n", nullptr},
        {"chunked after an empty element", "Transfer-Encoding: , chunked\r\n", nullptr},
        {"identity", "Transfer-Encoding: identity\r\n", "identity"},
        {"gzip", "Transfer-Encoding: gzip\r\n", "gzip"},
        {"xchunked", "Transfer-Encoding: xchunked\r\n", "xchunked"},
        {"an empty value", "Transfer-Encoding: \r\n", "(none)"},
        {"chunked, then gzip", "Transfer-Encoding: chunked, gzip\r\n", "gzip"},
        {"gzip, then chunked", "Transfer-Encoding: gzip, chunked\r\n", "gzip"},
        {"gzip and chunked in two lines", "Transfer-Encoding: gzip\r\ntransfer-encoding: chunked\r\n", "gzip"},
        {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", "chunked"},
        {"chunked with a parameter", "Transfer-Encoding: chunked;x=1\r\n", "(unreadable)"},
    };
    for (const Codings& c : codings) {
        // Each coding is tried alone and beside a Content-Length of 2. The wire body starts with
        // "2", CR, LF, "he", so a client that followed the length would return "2" and a CR rather
        // than "hello" or the refusal.
        for (const bool withLength : {false, true}) {
            Case row{std::string(c.name) + (withLength ? ", with a length" : ""),
                     ok + c.fields + (withLength ? "Content-Length: 2\r\n" : "") + "\r\n" + chunked("hello", 2),
                     c.refused ? "" : "hello",
                     c.refused ? std::string("Unsupported transfer coding in the response: ") + c.refused : ""};
            cases.push_back(row);
        }
    }
    // The coding is judged only where there is a body to decode. An answer to HEAD has none, so
    // the gzip coding that is refused on a GET passes here.
    cases.push_back(
        {"gzip on an answer to HEAD, which has no body", ok + "Transfer-Encoding: gzip\r\n\r\n", "", "", 200, "HEAD"});

    const std::string invalidStatus = "Invalid HTTP status line";
    const std::string invalidHeader = "Invalid HTTP header in the response";
    const std::string invalidLength = "Invalid Content-Length header in the response";
    // This message and the trailer one below belong to failures found while the body is being
    // read, after the response was handed on. The other three are found in the head. The last
    // check of the test relies on that split.
    const std::string invalidChunk = "Invalid chunked response header";
    const std::string invalidTrailer = "Invalid chunked response trailer";
    const std::string chunkedHead = ok + "Transfer-Encoding: chunked\r\n\r\n";
    // Values with a NUL are built with an explicit length, since a string made from the bare
    // literal would end at the NUL. The count takes in the NUL and the line end: "X-Note: a" is 9
    // bytes, then the NUL, b, CR and LF make 13. Changing such a literal means recounting it. The
    // chunk size 80000000 is 2147483648, one more than 31 bits can hold.
    const Case others[] = {
        // The status code: three digits, and only those.
        {"a code of three digits", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi", "hi", ""},
        {"a code of three digits beyond 599", "HTTP/1.1 999 Odd\r\nContent-Length: 2\r\n\r\nhi", "hi", "", 999},
        {"a code of one digit", "HTTP/1.1 2 OK\r\nContent-Length: 2\r\n\r\nhi", "", invalidStatus},
        {"a code of four digits", "HTTP/1.1 2000 OK\r\nContent-Length: 2\r\n\r\nhi", "", invalidStatus},
        {"a code below 100", "HTTP/1.1 099 OK\r\nContent-Length: 2\r\n\r\nhi", "", invalidStatus},
        {"letters right after the code", "HTTP/1.1 200OK\r\nContent-Length: 2\r\n\r\nhi", "", invalidStatus},
        // Field lines.
        {"a blank before the colon", ok + "Content-Length : 2\r\n\r\nhi", "", invalidHeader},
        {"a tab before the colon", ok + "Transfer-Encoding\t: chunked\r\n\r\n" + chunked("hi", 2), "", invalidHeader},
        {"a NUL in a value", ok + std::string("X-Note: a\0b\r\n", 13) + "Content-Length: 2\r\n\r\nhi", "",
         invalidHeader},
        {"a NUL in a folded value", ok + std::string("X-Note: a\r\n b\0\r\n", 16) + "Content-Length: 2\r\n\r\nhi", "",
         invalidHeader},
        {"a CR inside a value", ok + "X-Note: a\rb\r\nContent-Length: 2\r\n\r\nhi", "", invalidHeader},
        {"a blank before a trailer's colon", chunkedHead + "2\r\nhi\r\n0\r\nX-Sum : 1\r\n\r\n", "", invalidTrailer},
        {"a NUL in a trailer's value", chunkedHead + "2\r\nhi\r\n0\r\n" + std::string("X-Sum: \0\r\n\r\n", 12), "",
         invalidTrailer},
        // Lengths and chunk sizes that are no numbers.
        {"a length of letters", ok + "Content-Length: abc\r\n\r\nhi", "", invalidLength},
        {"a length with a blank inside", ok + "Content-Length: 1 2\r\n\r\nhi", "", invalidLength},
        {"a length with a plus inside", ok + "Content-Length: 1+2\r\n\r\nhi", "", invalidLength},
        {"two lengths that differ", ok + "Content-Length: 2\r\nContent-Length: 3\r\n\r\nhi", "", invalidLength},
        // A length that says nothing leaves the body to the close, which cannot be told from a
        // cut one: refused, alone or beside a valid one.
        {"an empty length", ok + "Content-Length:\r\n\r\nhi", "", invalidLength},
        {"a blank length", ok + "Content-Length: \t \r\n\r\nhi", "", invalidLength},
        {"an empty length after a valid one", ok + "Content-Length: 2\r\nContent-Length:\r\n\r\nhi", "", invalidLength},
        {"a blank length before a valid one", ok + "Content-Length:  \r\nContent-Length: 2\r\n\r\nhi", "",
         invalidLength},
        // A line that is no field may be taken for anything by another reader on the way.
        {"a line without a colon", ok + "X-Note: a\r\nno colon here\r\nContent-Length: 2\r\n\r\nhi", "", invalidHeader},
        {"a line without a colon, LF only", "HTTP/1.1 200 OK\nContent-Length: 2\nTransfer-Encoding\n\nhi", "",
         invalidHeader},
        {"a chunk size of 0x2", chunkedHead + "0x2\r\nhi\r\n0\r\n\r\n", "", invalidChunk},
        {"a chunk size beyond 31 bits", chunkedHead + "80000000\r\nhi\r\n0\r\n\r\n", "", invalidChunk},
    };
    cases.insert(cases.end(), std::begin(others), std::end(others));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The method comes from the row, which matters to the HEAD case only; the server's answer
        // is the same whatever was asked.
        const Exchange exchange = serve(c.response, After::Close, false, nullptr, c.method).first;
        if (c.failure.empty()) {
            EXPECT_TRUE(exchange.ok()) << exchange.what;
            EXPECT_EQ(exchange.status, c.status);
            EXPECT_EQ(exchange.body, c.body);
            // A length the codings override goes before anything above the transport reads by it.
            if (c.response.find("Transfer-Encoding") != std::string::npos) {
                // Rows framed by a length alone skip this check, since they rightly keep their
                // Content-Length.
                EXPECT_FALSE(exchange.headers.has("Content-Length"));
            }
            continue;
        }
        EXPECT_TRUE(exchange.failed);
        EXPECT_EQ(exchange.what, c.failure);
        // Only a chunk's own line is refused once the response was handed on.
        EXPECT_EQ(exchange.answered, c.failure == invalidChunk || c.failure == invalidTrailer);
    }
}

// A body without a length ends with the connection, and over TLS only with TLS's own close
// (close_notify): a TCP close without it, which anyone on the path can send, leaves the body cut.
TEST(TransportResponseTest, OverTlsABodyUntilTheCloseEndsOnlyWithTlsClose) {
    // Both rounds send the same bytes over TLS and differ only in how the connection ends, so a
    // different outcome can come only from the close_notify.
    for (const bool closeNotify : {true, false}) {
        SCOPED_TRACE(closeNotify ? "close_notify" : "a TCP close alone");
        testsupport::ScriptedServer server(
            [&](testsupport::ScriptedServer::Connection& connection) {
                if (connection.readRequest().empty()) return;
                // Neither a length nor a transfer coding, so the end of the connection is the only
                // thing that can end this body.
                connection.write("HTTP/1.1 200 OK\r\n\r\nthe body so far");
                if (closeNotify) {
                    connection.closeWithTls();
                } else {
                    connection.closeAbruptly();
                }
            },
            testsupport::loopbackServerTls());
        auto client = transporttest::client(server.origin());
        const Exchange exchange = fetch(*client, get());
        // True in both rounds: the head arrived whole, so the response is handed on, and a cut
        // shows up only when its body is read.
        EXPECT_TRUE(exchange.answered);
        if (closeNotify) {
            EXPECT_TRUE(exchange.ok()) << exchange.what;
            EXPECT_EQ(exchange.body, "the body so far");
        } else {
            EXPECT_TRUE(exchange.failed);
            // The same message as for a body that falls short of its Content-Length, so callers
            // see one failure for a cut body however it was framed.
            EXPECT_EQ(exchange.what, "Failed to read response body");
        }
    }
}

// A connection that ends before the status line fails its request as aborted, whether TCP ends
// it or TLS, with or without TLS's own close: a cut TLS stream is no code of its own.
TEST(TransportResponseTest, AConnectionEndedBeforeTheStatusLineIsAborted) {
    // Tcp runs without TLS. The other two run over TLS and differ in whether close_notify is sent
    // before the connection ends.
    enum class End { Tcp, TlsClose, TlsCut };
    for (const End end : {End::Tcp, End::TlsClose, End::TlsCut}) {
        SCOPED_TRACE(end == End::Tcp ? "TCP" : end == End::TlsClose ? "TLS with close_notify" : "TLS cut");
        testsupport::ScriptedServer server(
            [&](testsupport::ScriptedServer::Connection& connection) {
                // The request is read to its end before closing, so the connection ends exactly
                // between the request and the status line and not while the client may still be
                // sending.
                if (connection.readRequest().empty()) return;
                if (end == End::TlsClose) {
                    connection.closeWithTls();
                } else {
                    connection.closeAbruptly();
                }
            },
            end == End::Tcp ? std::nullopt : std::optional<testsupport::ServerTls>(testsupport::loopbackServerTls()));
        // The client is a temporary that lives until the end of this full expression, so it
        // outlasts the fetch that uses it.
        const Exchange exchange = fetch(*transporttest::client(server.origin()), get());
        EXPECT_FALSE(exchange.answered);
        EXPECT_EQ(exchange.what, "Failed to read HTTP status line");
        // All three endings must map to this one code, so that code handling a dropped connection
        // needs no separate case for TLS.
        EXPECT_EQ(exchange.error, std::errc::connection_aborted) << exchange.error.message();
    }
}

// Checks the parts of chunked framing that lie around the data: the size line with its extension,
// the CRLF after each chunk, and the trailers. An accepted body must also be consumed to its last
// byte, which the second request on the same connection brings out.
TEST(TransportResponseTest, ChunkSizeLinesAndTrailers) {
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // 26 letters, because 26 is 1a in hexadecimal: the size line then has both a digit and a
    // letter, and the letter can be tried in either case.
    const std::string letters(26, 'q');
    struct Case {
        const char* name;
        std::string body;
        std::string received;
        std::string failure;
    };
    // Blanks after the digits are allowed only before an extension: "1a", a blank, a tab and
    // ";name=value" passes, while "0 5" is refused. A folded trailer needs a field before it to
    // continue, so one that begins the trailers is refused. In the row with XY, the two bytes
    // after "abc" are not the CRLF that must close the chunk.
    const Case cases[] = {
        {"lower-case hex", "1a\r\n" + letters + "\r\n0\r\n\r\n", letters, ""},
        {"upper-case hex", "1A\r\n" + letters + "\r\n0\r\n\r\n", letters, ""},
        {"an extension", "1a;name=value\r\n" + letters + "\r\n0\r\n\r\n", letters, ""},
        {"trailers", "3\r\nabc\r\n0\r\nX-Checksum: 1\r\nX-Other: 2\r\n\r\n", "abc", ""},
        {"no hex digits", "zz\r\nabc\r\n0\r\n\r\n", "", "Invalid chunked response header"},
        {"a size beyond 31 bits", "80000000\r\nabc\r\n0\r\n\r\n", "", "Invalid chunked response header"},
        {"data not ended by CRLF", "3\r\nabcXY0\r\n\r\n", "", "Failed to read chunked response part"},
        {"blanks before an extension", "1a \t;name=value\r\n" + letters + "\r\n0\r\n\r\n", letters, ""},
        {"a folded trailer", "3\r\nabc\r\n0\r\nX-Checksum: 1\r\n\t2\r\n\r\n", "abc", ""},
        // Read as far as the digits go, these would announce the last chunk and leave the data to
        // pass for trailers.
        {"a 0x prefix", "0x5\r\nhello\r\n0\r\n\r\n", "", "Invalid chunked response header"},
        {"0 and then letters", "0zz\r\nhello\r\n0\r\n\r\n", "", "Invalid chunked response header"},
        {"two numbers", "0 5\r\nhello\r\n0\r\n\r\n", "", "Invalid chunked response header"},
        {"a CR inside the line", "0\r5\r\nhello\r\n0\r\n\r\n", "", "Invalid chunked response header"},
        {"a trailer line that is no field", "3\r\nabc\r\n0\r\nhello\r\n\r\n", "", "Invalid chunked response trailer"},
        {"a trailer that begins folded", "3\r\nabc\r\n0\r\n X-Checksum: 1\r\n\r\n", "",
         "Invalid chunked response trailer"},
    };
    for (const Case& c : cases) {
        // The second request is sent only for rows that should succeed. Anything left unread from
        // the first body, such as a trailer, would be taken for the start of the second answer.
        const Served served = serve(head + c.body, After::Repeat, c.failure.empty());
        if (c.failure.empty()) {
            EXPECT_TRUE(served.first.ok()) << c.name << ": " << served.first.what;
            EXPECT_EQ(served.first.body, c.received) << c.name;
            // X-Checksum appears in two of the accepted rows and must not turn up among the
            // response's header fields.
            EXPECT_FALSE(served.first.headers.has("X-Checksum")) << c.name << ": trailers are dropped";
            EXPECT_TRUE(served.second.ok()) << c.name;
            EXPECT_EQ(served.connections, 1) << c.name << ": the connection serves the next request";
        } else {
            EXPECT_TRUE(served.first.failed) << c.name;
            EXPECT_EQ(served.first.what, c.failure) << c.name;
        }
    }
}

// Each progress report carries the total received so far, not the size of one read. The three
// exchanges cover a body framed by length, a chunked one, and an answer without a body.
TEST(TransportResponseTest, ProgressFollowsTheBytesReceived) {
    const Exchange large =
        serve("HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + std::string(200000, 'b'), After::Hold, false,
              [](network::transport::http_client_config& config) { config.set_chunksize(10000); })
            .first;
    ASSERT_TRUE(large.ok()) << large.what;
    // No report may be more than 10000 bytes beyond the one before, so getting from 0 to 200000
    // takes at least 20 steps, which makes 21 reports. This is an ASSERT because front() and
    // back() below need a list that is not empty.
    ASSERT_GE(large.downloads.size(), 21u);
    EXPECT_EQ(large.downloads.front(), 0u);
    EXPECT_EQ(large.downloads.back(), 200000u);
    for (size_t i = 1; i < large.downloads.size(); ++i) {
        // Equal neighbours are allowed, since a report may repeat the total; going backwards is
        // not.
        EXPECT_GE(large.downloads[i], large.downloads[i - 1]);
        EXPECT_LE(large.downloads[i] - large.downloads[i - 1], 10000u) << "no read beyond the chunk size";
    }

    const Exchange chunks =
        serve("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", After::Hold)
            .first;
    ASSERT_TRUE(chunks.ok()) << chunks.what;
    // Each chunk of 3 bytes adds to the total, giving 3 and 6. The closing report repeats 6,
    // because the zero chunk brings no data.
    EXPECT_EQ(chunks.downloads, (std::vector<uint64_t>{3, 6, 6}));

    const Exchange empty = serve("HTTP/1.1 204 No Content\r\n\r\n", After::Hold).first;
    // An answer without a body still reports once, with 0, so a listener hears from such an
    // exchange too.
    EXPECT_EQ(empty.downloads, std::vector<uint64_t>{0});
}

TEST(TransportResponseTest, ContentEncodings) {
    // A long run that packs well, followed by a distinct tail. The tail makes a body that lost its
    // last inflated bytes differ in content as well as in length.
    const std::string text = std::string(50000, 'z') + "the end";
    const std::string packed = gzipped(text);
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    // Typed as std::function and not left as a lambda, since the conditional in the loop below
    // mixes it with nullptr and both sides need a common type. A null function makes serve() keep
    // the default config.
    const std::function<void(network::transport::http_client_config&)> compressed =
        [](network::transport::http_client_config& config) { config.set_request_compressed_response(true); };
    struct Case {
        const char* name;
        std::string response;
        bool askForCompression;
        std::string body;
        std::string failure;
        After after = After::Hold;
        // The default fits the rows with a coding the client does not know. Data that is corrupt
        // or ends early carries bad_message instead, so those rows name it.
        std::errc code = std::errc::not_supported;
    };
    // A coded body the client did not ask for is handed on as it came. An unknown coding is
    // refused even on a 204, so the header is judged before any body. In the cut rows the framing
    // itself is satisfied, the Content-Length matching the half that is sent, so only the
    // decompressor can tell that its stream has not ended. One-byte chunks force it to carry its
    // state from read to read.
    const Case cases[] = {
        {"gzip",
         ok + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(packed.size()) + "\r\n\r\n" + packed, true,
         text, ""},
        {"gzip in one-byte chunks",
         ok + "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(packed, 1), true, text, ""},
        {"gzip not asked for", ok + "Content-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", false, "abc", ""},
        {"identity", ok + "Content-Encoding: identity\r\nContent-Length: 3\r\n\r\nabc", true, "abc", ""},
        {"br", ok + "Content-Encoding: br\r\nContent-Length: 3\r\n\r\nabc", true, "",
         "Unsupported compression algorithm in the Content-Encoding header: br"},
        {"br on a 204", "HTTP/1.1 204 No Content\r\nContent-Encoding: br\r\n\r\n", true, "",
         "Unsupported compression algorithm in the Content-Encoding header: br"},
        {"corrupt gzip", ok + "Content-Encoding: gzip\r\nContent-Length: 20\r\n\r\n" + std::string(20, 'x'), true, "",
         "Failed to decompress the response body", After::Hold, std::errc::bad_message},
        {"gzip cut in half, its length matching",
         ok + "Content-Encoding: gzip\r\nContent-Length: " + std::to_string(packed.size() / 2) + "\r\n\r\n" +
             packed.substr(0, packed.size() / 2),
         true, "", "The compressed response body ended early", After::Hold, std::errc::bad_message},
        {"gzip cut in half, until the server closes",
         ok + "Content-Encoding: gzip\r\n\r\n" + packed.substr(0, packed.size() / 2), true, "",
         "The compressed response body ended early", After::Close, std::errc::bad_message},
        {"gzip cut in half, chunked",
         ok + "Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" +
             chunked(packed.substr(0, packed.size() / 2), 1000),
         true, "", "The compressed response body ended early", After::Hold, std::errc::bad_message},
        {"deflate cut short",
         ok + "Content-Encoding: deflate\r\nContent-Length: 12\r\n\r\n" + deflated(text).substr(0, 12), true, "",
         "The compressed response body ended early", After::Hold, std::errc::bad_message},
        {"deflate",
         ok + "Content-Encoding: deflate\r\nContent-Length: " + std::to_string(deflated(text).size()) + "\r\n\r\n" +
             deflated(text),
         true, text, ""},
    };
    for (const Case& c : cases) {
        // `after` is taken from the row because the body without a length ends only when the
        // server closes; the other rows must finish on a held connection.
        const Exchange exchange = serve(c.response, c.after, false, c.askForCompression ? compressed : nullptr).first;
        if (c.failure.empty()) {
            EXPECT_TRUE(exchange.ok()) << c.name << ": " << exchange.what;
            EXPECT_EQ(exchange.body, c.body) << c.name;
        } else {
            EXPECT_TRUE(exchange.failed) << c.name;
            EXPECT_EQ(exchange.what, c.failure) << c.name;
            EXPECT_EQ(exchange.error, c.code) << c.name << ": " << exchange.error.message();
        }
    }
}

TEST(TransportResponseTest, HeaderFields) {
    Exchange exchange = serve(
                            "HTTP/1.1 200 OK\r\nSet-Cookie: a\r\nSet-Cookie: b\r\nX-Spaced:  v  \r\n"
                            "content-length: 0\r\n\r\n",
                            After::Hold)
                            .first;
    ASSERT_TRUE(exchange.ok()) << exchange.what;
    // Repeated fields are joined with a comma and a blank in the order they came, so the four
    // field lines sent here end up as the three fields counted below.
    EXPECT_EQ(exchange.headers["Set-Cookie"], "a, b");
    EXPECT_EQ(exchange.headers["X-Spaced"], "v");
    EXPECT_EQ(exchange.headers.size(), 3u);
}

TEST(TransportResponseTest, AFoldedHeaderLineContinuesTheFieldBeforeIt) {
    const std::string ok = "HTTP/1.1 200 OK\r\n";
    struct Case {
        const char* name;
        std::string head;  // after the status line, up to the body
        std::string note;  // the value of X-Note; empty when the answer is refused
    };
    // The line break and the blanks around it become a single blank: "a", CRLF, three blanks and
    // the rest give "a Transfer-Encoding: chunked". A field with no value of its own takes the
    // continuation without a leading blank. A continuation needs a valid field line before it, so
    // one that opens the head or follows a line without a colon is refused.
    const Case cases[] = {
        {"a tab", "X-Note: a\r\n\tTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
         "a Transfer-Encoding: chunked"},
        {"blanks", "X-Note: a\r\n   Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
         "a Transfer-Encoding: chunked"},
        {"two continuations", "X-Note: a\r\n b\r\n\tc \r\nContent-Length: 5\r\n\r\n", "a b c"},
        {"a field without value", "X-Note:\r\n Transfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n",
         "Transfer-Encoding: chunked"},
        {"the first line", " Transfer-Encoding: chunked\r\nX-Note: a\r\nContent-Length: 5\r\n\r\n", ""},
        {"after a line that is no field",
         "X-Note: a\r\nno colon\r\n\tTransfer-Encoding: chunked\r\n"
         "Content-Length: 5\r\n\r\n",
         ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // "hello" is the 5 bytes that Content-Length announces. Were the folded text taken for a
        // real Transfer-Encoding field, "hello" would be read as a chunk size line and refused.
        Exchange exchange = serve(ok + c.head + "hello", After::Hold).first;
        if (c.note.empty()) {
            EXPECT_FALSE(exchange.answered);
            EXPECT_EQ(exchange.what, "Invalid HTTP header in the response");
            EXPECT_EQ(exchange.error, std::errc::protocol_error) << exchange.error.message();
            continue;
        }
        ASSERT_TRUE(exchange.ok()) << exchange.what;
        EXPECT_EQ(exchange.body, "hello");
        EXPECT_EQ(exchange.headers["X-Note"], c.note);
        // The folded text looks like a field but is part of X-Note's value, so it must not show up
        // as a field of its own.
        EXPECT_FALSE(exchange.headers.has("Transfer-Encoding"));
    }
}

TEST(TransportResponseTest, AHeadBeyond64KiBIsRefusedAsTooLarge) {
    // The X-Big value alone is 102400 bytes against a limit of 65536, so the limit is passed long
    // before the head's empty line.
    const Exchange exchange =
        serve("HTTP/1.1 200 OK\r\nX-Big: " + std::string(100 * 1024, 'a') + "\r\nContent-Length: 0\r\n\r\n",
              After::Hold)
            .first;
    EXPECT_FALSE(exchange.answered);
    EXPECT_EQ(exchange.what, "HTTP response head too large");
    // A code of its own, unlike the protocol_error that malformed status lines and fields give, so
    // an oversized head can be told from a broken one.
    EXPECT_EQ(exchange.error, std::errc::message_size) << exchange.error.message();
}

// A head ends at its first empty line, a line ending with LF or CRLF alike, for the head's reader
// and its field parser: a CRLFCRLF inside the body is body, whatever line ends the head has and
// whatever frames the body. Read to the CRLFCRLF, the body would lose its first bytes.
TEST(TransportResponseTest, TheHeadEndsAtItsFirstEmptyLineWhateverItsLineEnds) {
    // Ten bytes with a CRLFCRLF after the second. With a head that uses LF only, this is the first
    // CRLFCRLF in the whole response, so a reader that looked for it would drop "AB" and those
    // four bytes and return "WXYZ".
    const std::string body = "AB\r\n\r\nWXYZ";
    struct LineEnds {
        const char* name;
        const char* field;  // after the status line and each field
        const char* last;   // the empty line
    };
    const LineEnds heads[] = {
        {"CRLF", "\r\n", "\r\n"},
        {"LF only", "\n", "\n"},
        {"LF lines, a CRLF empty line", "\n", "\r\n"},
        {"CRLF lines, an LF empty line", "\r\n", "\n"},
    };
    struct Framing {
        const char* name;
        std::string field;  // without its line end; empty for none
        std::string body;
    };
    // In pieces of 4 the chunked body splits as "AB" CRLF, CRLF "WX" and "YZ", so the CRLFCRLF is
    // also spread over two chunks and must be put together again unchanged.
    const Framing framings[] = {
        {"a length", "Content-Length: " + std::to_string(body.size()), body},
        {"chunked", "Transfer-Encoding: chunked", chunked(body, 4)},
        {"to the close", "", body},
    };
    for (const LineEnds& head : heads) {
        for (const Framing& framing : framings) {
            SCOPED_TRACE(std::string(head.name) + ", " + framing.name);
            std::string response = std::string("HTTP/1.1 200 OK") + head.field + "X-Note: a" + head.field;
            // A framing without a field must add nothing at all: its line end alone would be an
            // empty line and end the head too early.
            if (!framing.field.empty()) response += framing.field + head.field;
            response += head.last + framing.body;
            // The server closes in all twelve combinations. The body read to the close needs that;
            // the other two framings end by their own bytes before it.
            Exchange exchange = serve(response, After::Close).first;
            ASSERT_TRUE(exchange.ok()) << exchange.what;
            EXPECT_EQ(exchange.body, body);
            EXPECT_EQ(exchange.headers["X-Note"], "a");
        }
    }
}

// Sends two requests on one client and counts connections: 1 when the first response allowed the
// connection to be used again, 2 when it did not.
TEST(TransportResponseTest, WhatLeavesTheConnectionForTheNextRequest) {
    struct Case {
        const char* name;
        std::string response;
        int connections;
    };
    // HTTP/1.1 keeps the connection unless the close token appears, in any case and anywhere in
    // the list, while HTTP/1.0 drops it unless keep-alive is given. A response with both chunked
    // and a length is read correctly, yet its connection is not used again. Bytes beyond the body
    // also retire it, since they would be read as the start of the next answer.
    const Case cases[] = {
        {"HTTP/1.1 with a length", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 1},
        {"Connection: close", "HTTP/1.1 200 OK\r\nConnection: Close\r\nContent-Length: 2\r\n\r\nok", 2},
        {"close among other tokens", "HTTP/1.1 200 OK\r\nConnection: upgrade, close\r\nContent-Length: 2\r\n\r\nok", 2},
        {"keep-alive", "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", 1},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", 2},
        {"HTTP/1.0 keep-alive", "HTTP/1.0 200 OK\r\nConnection: keep-alive\r\nContent-Length: 2\r\n\r\nok", 1},
        {"chunked and a length",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 2\r\n\r\n2\r\nok\r\n0\r\n\r\n", 2},
        {"bytes beyond the body", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokHTTP/1.1 200 OK\r\n", 2},
    };
    for (const Case& c : cases) {
        // With Repeat the server goes on serving the connection whatever its own header said, so a
        // count of 2 is the client's decision and not the server hanging up.
        const Served served = serve(c.response, After::Repeat, true);
        EXPECT_TRUE(served.first.ok()) << c.name << ": " << served.first.what;
        EXPECT_TRUE(served.second.ok()) << c.name << ": " << served.second.what;
        // Shows that the second answer is a proper one, not made from bytes left over from the
        // first.
        EXPECT_EQ(served.second.body, "ok") << c.name;
        EXPECT_EQ(served.connections, c.connections) << c.name;
    }
}

// A response body stream that keeps no byte: it counts them and notes the largest single
// write, and when told to, holds its first write back for a while, as a reader that pauses.
class CountingBody : public network::ByteStreamBufferBase {
public:
    // The default of 0 means that no write is held back and the stream only counts.
    explicit CountingBody(std::chrono::milliseconds firstWriteHeld = std::chrono::milliseconds(0))
        : ByteStreamBufferBase(std::ios_base::out), mHeld(firstWriteHeld) {}
    ~CountingBody() override {
        // A std::thread that is still joinable when destroyed ends the program, so the holder is
        // joined here. This may wait for what is left of the hold.
        if (mHolder.joinable()) mHolder.join();
    }

    uint64_t total() const { return mTotal; }
    size_t largest() const { return mLargest; }

protected:
    // Drops the data and answers for `count` bytes, so to the transport it looks as if the write
    // was taken in full.
    pplx::task<size_t> _putn(const uint8_t*, size_t count) override {
        mTotal += count;
        // The load and the store are two steps, so the maximum is right as long as writes do not
        // overlap.
        mLargest = std::max(mLargest.load(), count);
        // `mHolder` stays joinable from its start until the destructor joins it, even after its
        // function has returned. That makes it the mark that one write was already held, so only
        // the first is delayed.
        if (mHeld.count() == 0 || mHolder.joinable()) return pplx::task_from_result(count);
        pplx::task_completion_event<size_t> done;
        // Copies the hold time and captures no `this`, so the thread touches nothing of the
        // stream. It completes the write from its own thread after the delay, while the caller
        // already has the pending task.
        mHolder = std::thread([done, count, held = mHeld] {
            std::this_thread::sleep_for(held);
            done.set(count);
        });
        return pplx::create_task(done);
    }

private:
    const std::chrono::milliseconds mHeld;
    // Atomic because the test reads the totals on its own thread while the transport writes on
    // another.
    std::atomic<uint64_t> mTotal{0};
    std::atomic<size_t> mLargest{0};
    std::thread mHolder;
};

// Runs one GET on `origin` with the body going into `body`; the body's size or the failure.
Exchange fetchInto(const std::string& origin, const std::shared_ptr<network::ByteStreamBufferBase>& body,
                   network::transport::http_client_config config) {
    auto client = transporttest::client(origin, config);
    web::http::http_request request(web::http::methods::GET);
    // The stream wraps a shared pointer, so the caller's own copy still reaches the same object to
    // read its counts after the exchange.
    request.set_response_stream(Concurrency::streams::streambuf<uint8_t>(body));
    Exchange exchange;
    try {
        web::http::http_response response = network::transport::request(*client, request).get();
        // Set as soon as the head is in, before the body is waited for. A body that fails later
        // therefore leaves both `answered` and `failed` true, and a failure of the request itself
        // leaves only `failed`.
        exchange.answered = true;
        exchange.status = response.status_code();
        // Waits until the whole body has gone into the stream, and throws the transport's failure
        // if it did not. Without it the counts could be read too early.
        response.content_ready().wait();
    } catch (const web::http::http_exception& e) {
        // http_exception derives from std::exception, so it has to be caught first. Only this
        // branch can fill in the error code; the general one leaves it at its default.
        exchange.failed = true;
        exchange.error = e.error_code();
        exchange.what = e.what();
    } catch (const std::exception& e) {
        exchange.failed = true;
        exchange.what = e.what();
    }
    return exchange;
}

// A response body stream that lends the transport the memory its body is received into, as a
// download's pipe does, and keeps only the count of bytes.
class LendingBody : public network::ByteStreamBufferBase, public network::transport::body_lender {
public:
    LendingBody() : ByteStreamBufferBase(std::ios_base::out) {}
    uint64_t total() const { return mTotal; }

    // Grants the loan at once and for the full size asked for. Resizing may move the memory, so a
    // buffer handed out by prepare() under an earlier loan must not be used after this.
    pplx::task<size_t> lend(size_t most) override {
        mRoom.resize(most);
        mFilled = 0;
        return pplx::task_from_result(most);
    }
    // Gives out the part of the loan that is not filled yet, cut to `most`. With room for 100
    // bytes, 60 of them committed and `most` at 50, it returns the last 40.
    boost::asio::mutable_buffer prepare(size_t most) override {
        return boost::asio::buffer(mRoom.data() + mFilled, std::min(most, mRoom.size() - mFilled));
    }
    // Moves the start of the next prepare() past the bytes just received. `count` must not go
    // beyond what prepare() gave, or the subtraction there would wrap around to a huge size.
    void commit(size_t count) override { mFilled += count; }
    size_t repay() override {
        mTotal += mFilled;
        // Returns the bytes filled under this loan and clears the count in one step, so a second
        // repay() adds nothing to the total.
        return std::exchange(mFilled, 0);
    }

protected:
    // For bytes that arrive by an ordinary write and not through a loan. They go into the same
    // total, so total() is right whichever way the transport takes.
    pplx::task<size_t> _putn(const uint8_t*, size_t count) override {
        mTotal += count;
        return pplx::task_from_result(count);
    }

private:
    std::vector<uint8_t> mRoom;
    size_t mFilled = 0;
    std::atomic<uint64_t> mTotal{0};
};

// A body framed by the end of the connection that stalls is cut by the time-out, which closes
// the connection itself: that end is never the body's, so the request fails as timed out rather
// than completing with the bytes that came, whether the body goes into the library's buffer (a
// REST answer) or a lending stream (a download), and a proxy's 407 framed that way fails so too
// rather than sending its CONNECT again.
TEST(TransportResponseTest, ABodyEndingAtTheCloseThatStallsPastTheTimeOutIsATimeOut) {
    const std::string bytes(100000, 'b');
    // Counts the CONNECT requests over the whole test. It is atomic because the server's script
    // adds to it while the test thread reads it.
    std::atomic<int> connects{0};
    // One script serves the plain server, the TLS server and the proxy: a request that starts with
    // CONNECT gets a 407, any other a 200. Neither answer has a length or a coding, so both bodies
    // run until the connection ends.
    const testsupport::ScriptedServer::Script stalls = [&](testsupport::ScriptedServer::Connection& connection) {
        const std::string head = connection.readRequest();
        if (head.rfind("CONNECT ", 0) == 0) {
            ++connects;
            connection.write(
                "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"corp\"\r\n\r\n" +
                bytes);
        } else if (!head.empty()) {
            connection.write("HTTP/1.1 200 OK\r\n\r\n" + bytes);
        }
        // The server does not close after its bytes, so the connection can end only from the
        // client's side, by its time-out.
        connection.hold();
    };
    testsupport::ScriptedServer plain(stalls);
    testsupport::ScriptedServer tls(stalls, testsupport::loopbackServerTls());
    testsupport::ScriptedServer proxy(stalls);
    struct Case {
        const char* name;
        std::string origin;
        bool throughProxy;
    };
    // The last row asks for an https origin, so the client has to send CONNECT to the proxy first.
    // The proxy only ever answers 407, so no tunnel to that origin is set up.
    const Case cases[] = {
        {"plain", plain.origin(), false},
        {"TLS", tls.origin(), false},
        {"a plain proxy's 407", "https://127.0.0.1:9", true},
    };
    for (const Case& c : cases) {
        for (const bool download : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (download ? ", a download" : ", a REST answer"));
            network::transport::http_client_config config = transporttest::trustingTestRoot();
            // Short, because each of the six rounds has to wait it out in full before it can fail.
            config.set_timeout(std::chrono::seconds(1));
            if (c.throughProxy) {
                web::web_proxy webProxy{web::uri(proxy.origin())};
                // The client has credentials to answer a 407 with, so a 407 that counted as
                // complete would lead to a second CONNECT. The count below would then be 2.
                webProxy.set_credentials(web::credentials("alice", "pw"));
                config.set_proxy(webProxy);
            }
            // `connects` runs on across the rounds, so each compares against the value at its own
            // start.
            const int connectsBefore = connects;
            Exchange exchange;
            auto lender = std::make_shared<LendingBody>();
            // A download receives into memory lent by LendingBody, a REST answer into the
            // library's own buffer. Both ways must treat the cut body as a failure.
            if (download) {
                exchange = fetchInto(c.origin, lender, config);
            } else {
                exchange = fetch(*transporttest::client(c.origin, config), get());
            }
            EXPECT_TRUE(exchange.failed);
            EXPECT_EQ(exchange.error, std::errc::timed_out) << exchange.what << ": " << exchange.error.message();
            if (c.throughProxy) {
                // The 407 belongs to the proxy and not to the origin, so it must not reach the
                // caller as the response.
                EXPECT_FALSE(exchange.answered);
                EXPECT_EQ(connects - connectsBefore, 1) << "the CONNECT went out again";
            }
        }
    }
}

// ru_maxrss is counted in KiB on Linux. It is the highest resident size the process has reached
// and does not go down, so the difference of two readings is how far the peak rose between them.
size_t peakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<size_t>(usage.ru_maxrss);
}

TEST(TransportResponseTest, AThousandfoldBodyInflatesInBoundedPieces) {
    // 1 GiB of zeros packs into about 1 MB.
    constexpr uint64_t kInflated = 1024ull * 1024 * 1024;
    std::string packed;
    {
        z_stream stream{};
        deflateInit2(&stream, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
        // Packs the same 1 MiB block 1024 times over and not 1 GiB at once. Holding the full text
        // would raise the peak by itself and leave the memory check below with nothing to show.
        const std::string zeros(1024 * 1024, '\0');
        std::string out(256 * 1024, '\0');
        for (uint64_t fed = 0; fed < kInflated; fed += zeros.size()) {
            stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
            stream.avail_in = static_cast<uInt>(zeros.size());
            // Z_FINISH has to come with the last block. The total is an exact multiple of the
            // block size, so the comparison is true once, when `fed` has reached 1023 MiB.
            const int flush = fed + zeros.size() == kInflated ? Z_FINISH : Z_NO_FLUSH;
            // An output buffer filled to the end may mean that deflate has more to give, so it is
            // called again with the buffer emptied. Room left over means it took the whole input
            // block and, on the last one, ended the stream.
            do {
                stream.next_out = reinterpret_cast<Bytef*>(&out[0]);
                stream.avail_out = static_cast<uInt>(out.size());
                deflate(&stream, flush);
                packed.append(out, 0, out.size() - stream.avail_out);
            } while (stream.avail_out == 0);
        }
        deflateEnd(&stream);
    }
    // Every request is answered, the second one on the connection the first kept too.
    testsupport::ScriptedServer server([&](testsupport::ScriptedServer::Connection& connection) {
        while (!connection.readRequest().empty()) {
            connection.write("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
                             std::to_string(packed.size()) + "\r\n\r\n" + packed);
        }
    });
    network::transport::http_client_config config;
    config.set_request_compressed_response(true);
    // Read after the body was packed, so that the memory used for packing is already part of the
    // starting value.
    const size_t before = peakResidentKiB();
    auto body = std::make_shared<CountingBody>();
    const Exchange exchange = fetchInto(server.origin(), body, config);
    ASSERT_TRUE(exchange.ok()) << exchange.what;
    EXPECT_EQ(body->total(), kInflated);
    // Bounds one inflated write, not one read from the network. A megabyte of packed input stands
    // for about a gigabyte here, so inflating a whole read at once would go far beyond this.
    EXPECT_LE(body->largest(), 1024u * 1024) << "no write beyond one read's size";
    EXPECT_LT(peakResidentKiB() - before, 128u * 1024) << "memory stays flat whatever the ratio";

    // Repeats the exchange with a smaller chunk size to show that the bound on a write follows the
    // setting and is not fixed at 1 MiB.
    config.set_chunksize(16 * 1024);
    auto small = std::make_shared<CountingBody>();
    const Exchange smaller = fetchInto(server.origin(), small, config);
    ASSERT_TRUE(smaller.ok()) << smaller.what;
    EXPECT_EQ(small->total(), kInflated);
    EXPECT_LE(small->largest(), 16u * 1024);
}

// A body stream that takes nothing until `open` (or, so that a broken transport cannot hang the
// test, until `bound` passed).
class GatedBody : public network::ByteStreamBufferBase {
public:
    explicit GatedBody(std::chrono::milliseconds bound) : ByteStreamBufferBase(std::ios_base::out) {
        // The thread that opens the gate starts in the constructor's body, when the members it
        // uses are already built. It alone sets `mGate`, whether open() was called or the bound
        // ran out, so the gate is set once.
        mOpener = std::thread([this, bound] {
            std::unique_lock<std::mutex> lock(mMutex);
            // The condition is checked before waiting, so an open() that came before this thread
            // got here is not missed, and a spurious wake-up does not open the gate.
            mChanged.wait_for(lock, bound, [this] { return mOpen; });
            mOpen = true;
            mGate.set();
        });
    }
    ~GatedBody() override {
        // Without this, the join below could wait for the rest of the bound when a test ends early
        // and never opened the gate.
        open();
        mOpener.join();
    }
    void open() {
        std::lock_guard<std::mutex> lock(mMutex);
        mOpen = true;
        mChanged.notify_all();
    }
    std::string taken() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mTaken;
    }

protected:
    pplx::task<size_t> _putn(const uint8_t* data, size_t count) override {
        {
            // The bytes are copied before the write is reported as done, since the transport's
            // memory need not last beyond it. The lock covers only the copy and is released before
            // the task is built.
            std::lock_guard<std::mutex> lock(mMutex);
            mTaken.append(reinterpret_cast<const char*>(data), count);
        }
        // Stays pending until the gate is set and then reports the write as complete. Writes that
        // come after that find the gate already set and are not held.
        return pplx::create_task(mGate).then([count] { return count; });
    }

private:
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    bool mOpen = false;
    std::string mTaken;
    pplx::task_completion_event<void> mGate;
    std::thread mOpener;
};

// A body stream that holds every fourth write back for a moment, as a reader slower than the
// network does, completing it from a thread of its own; it notes the thread of every write.
class HeldBackBody : public network::ByteStreamBufferBase {
public:
    HeldBackBody() : ByteStreamBufferBase(std::ios_base::out) {}
    ~HeldBackBody() override {
        // Joins one thread for each write held back, so none is left joinable when the vector is
        // destroyed.
        for (std::thread& holder : mHolders) holder.join();
    }

    uint64_t total() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mTotal;
    }
    int held() const {
        std::lock_guard<std::mutex> lock(mMutex);
        // A thread is added only for a write that was held, so their number is the number of held
        // writes.
        return static_cast<int>(mHolders.size());
    }
    std::set<int> writers() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mWriters;
    }

protected:
    pplx::task<size_t> _putn(const uint8_t*, size_t count) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mTotal += count;
        // The id of the calling thread is the evidence the test looks for: the write after a held
        // one shows which thread went on with the exchange.
        mWriters.insert(platform::thread::currentId());
        // The counter is raised before the test, so writes 4, 8, 12 and so on are held and the
        // others complete at once.
        if (++mWrites % 4 != 0) return pplx::task_from_result(count);
        pplx::task_completion_event<size_t> done;
        // Captures copies only, so the thread needs neither the lock nor the stream. It completes
        // the write from a thread that is not one of the transport's, which is what tempts a
        // continuation to run there.
        mHolders.emplace_back([done, count] {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            done.set(count);
        });
        return pplx::create_task(done);
    }

private:
    mutable std::mutex mMutex;
    uint64_t mTotal = 0;
    int mWrites = 0;
    std::set<int> mWriters;
    std::vector<std::thread> mHolders;
};

// Once a write the body stream held back completes, the exchange goes on reading on its own
// I/O thread: not on the thread that completed the write, nor on a thread of the HTTP library's
// pool, where every held-back piece of a transfer woke another cold thread to read and decrypt.
TEST(TransportResponseTest, AfterABodyWriteThatWaitedTheExchangeReadsOnOnAnIoThread) {
    // 2 MiB of the letters a to w over and over. The repetition packs very well, so in the
    // inflated case few bytes on the wire turn into many writes.
    const std::string payload = [] {
        std::string text(2 * 1024 * 1024, '\0');
        for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 23);
        return text;
    }();
    struct Case {
        const char* name;
        std::string response;
        bool compressed;
    };
    const std::string packed = gzipped(payload);
    const Case cases[] = {
        {"content length",
         "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n\r\n" + payload, false},
        {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked(payload, 100000), false},
        {"inflated",
         "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(packed.size()) + "\r\n\r\n" +
             packed,
         true},
    };
    // Taken once before the exchanges, so a writer passes only if its id was already among these,
    // and not by being a thread that was started later.
    const std::set<int> transport = testsupport::transportThreadIds();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScriptedServer server([&](testsupport::ScriptedServer::Connection& connection) {
            if (connection.readRequest().empty()) return;
            connection.write(c.response);
            connection.hold();
        });
        network::transport::http_client_config config;
        config.set_chunksize(64 * 1024);
        config.set_request_compressed_response(c.compressed);
        auto body = std::make_shared<HeldBackBody>();
        const Exchange exchange = fetchInto(server.origin(), body, config);
        ASSERT_TRUE(exchange.ok()) << exchange.what;
        EXPECT_EQ(body->total(), payload.size());
        // Makes sure the case was really exercised. With writes of at most 64 KiB, 2 MiB takes at
        // least 32 of them, and every fourth is held, which gives 8.
        EXPECT_GE(body->held(), 4);
        for (const int writer : body->writers()) {
            // If reading had gone on from the thread that completed a held write, the next write
            // would have come from that thread too, and its id would be missing from the set.
            EXPECT_EQ(transport.count(writer), 1u) << "the body was written from thread " << writer;
        }
    }
}

// Looks at the completion event behind content_ready() and returns at once without waiting, so it
// tells whether the body had ended at the moment of the call.
bool bodyEnded(const web::http::http_response& response) {
    return pplx::create_task(response._get_impl()->_get_data_available()).is_done();
}

// A body that came in one piece with its head is in the response when the caller gets it, so
// reading it costs no second hand-off; one that is still on its way, or that the body stream
// will not take yet, never holds the response back.
TEST(TransportResponseTest, TheResponseWaitsForItsBodyOnlyWhenTheBodyIsAlreadyHere) {
    // The body is exactly 11 bytes. It goes out in the same write as its head, which is what lets
    // the client find it there without another read.
    const std::string whole = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n{\"ok\":true}";
    {
        testsupport::ScriptedServer server([&](testsupport::ScriptedServer::Connection& connection) {
            while (!connection.readRequest().empty()) connection.write(whole);
        });
        auto client = transporttest::client(server.origin(), network::transport::http_client_config());
        // Into the library's own body buffer and into one of the caller's.
        for (int i = 0; i < 20; ++i) {
            // Even rounds use the library's body buffer and odd ones the caller's, since the body
            // must be in place early in both. Repeating it makes a hand-off that wins only by luck
            // more likely to show.
            web::http::http_request request(web::http::methods::GET);
            Concurrency::streams::producer_consumer_buffer<uint8_t> own;
            if (i % 2) request.set_response_stream(own.create_ostream());
            web::http::http_response response = network::transport::request(*client, request).get();
            // Has to come straight after get(), before anything waits for the body; otherwise it
            // would hold for a late body as well.
            EXPECT_TRUE(bodyEnded(response)) << "request " << i;
            if (i % 2) {
                EXPECT_EQ(own.in_avail(), 11u);
            } else {
                // The answer has no Content-Type, so the `true` tells the library to extract the
                // string without checking one.
                EXPECT_EQ(response.extract_string(true).get(), "{\"ok\":true}");
            }
        }
        // All twenty requests went over one connection, so a body delivered early still leaves it
        // fit for the next request.
        EXPECT_EQ(server.connections(), 1);
    }
    {
        // The body comes once the caller has the response.
        std::promise<void> answered;
        std::shared_future<void> heard = answered.get_future().share();
        testsupport::ScriptedServer server([&](testsupport::ScriptedServer::Connection& connection) {
            if (connection.readRequest().empty()) return;
            connection.write("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
            // Bounded, so that a client which wrongly waits for the body before handing on the
            // response gets it after 5 seconds and fails the check below, and does not hang the
            // test.
            heard.wait_for(std::chrono::seconds(5));
            connection.write("later");
            connection.hold();
        });
        auto client = transporttest::client(server.origin(), network::transport::http_client_config());
        web::http::http_response response =
            network::transport::request(*client, web::http::http_request(web::http::methods::GET)).get();
        EXPECT_FALSE(bodyEnded(response));
        // Comes only after the check above: from here on the server may send the body, and the
        // check could then find it finished.
        answered.set_value();
        EXPECT_EQ(response.extract_string(true).get(), "later");
    }
    {
        // The whole body is here, but its stream takes it only once the caller has the response.
        testsupport::ScriptedServer server([&](testsupport::ScriptedServer::Connection& connection) {
            if (connection.readRequest().empty()) return;
            connection.write(whole);
            connection.hold();
        });
        auto client = transporttest::client(server.origin(), network::transport::http_client_config());
        // The stream opens by itself after 5 seconds, so a transport that made the response wait
        // for the body would fail the check below and not block for good.
        auto body = std::make_shared<GatedBody>(std::chrono::seconds(5));
        web::http::http_request request(web::http::methods::GET);
        request.set_response_stream(Concurrency::streams::streambuf<uint8_t>(body));
        web::http::http_response response = network::transport::request(*client, request).get();
        // The bytes have arrived but their write is still pending at the gate, so the body has not
        // ended although nothing more is to come from the server.
        EXPECT_FALSE(bodyEnded(response));
        body->open();
        response.content_ready().wait();
        EXPECT_EQ(body->taken(), "{\"ok\":true}");
    }
}

// The time-out measures the server's silence: a body that keeps coming, every piece within the
// time-out, is never cut however long it takes; one that stops fails a time-out after its last
// byte, not a time-out after the request began.
TEST(TransportResponseTest, TheTimeOutCountsFromTheLastByte) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        int pieces;  // of the 8-byte body, one every 400 ms
        bool completes;
    };
    // The steady body takes 8 times 400 ms, or 3.2 s, which is more than twice the time-out of 1.5
    // s, and must still complete. The other one stops after 4 of the 8 announced bytes.
    const Case cases[] = {{"steady", 8, true}, {"stops", 4, false}};
    for (const Case& c : cases) {
        testsupport::ScriptedServer server([&](testsupport::ScriptedServer::Connection& connection) {
            if (connection.readRequest().empty()) return;
            connection.write("HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n");
            for (int i = 0; i < c.pieces; ++i) {
                // The pause comes before each byte, the first one included, so the fourth byte
                // goes out no earlier than 1.6 s after the head.
                std::this_thread::sleep_for(400ms);
                // A failed write means that the client is gone, so there is no use in sending the
                // remaining pieces.
                if (!connection.write("b")) return;
            }
            connection.hold();
        });
        network::transport::http_client_config config;
        // Over a second more than a gap between two pieces, and less than the whole body takes.
        config.set_timeout(1500ms);
        // Also takes in setting up the client and the connection. That only makes the measured
        // time longer, and since the check below is a lower bound, it cannot fail from it.
        const auto started = std::chrono::steady_clock::now();
        const Exchange exchange = fetchInto(server.origin(), std::make_shared<CountingBody>(), config);
        const auto took = std::chrono::steady_clock::now() - started;
        if (c.completes) {
            EXPECT_TRUE(exchange.ok()) << c.name << ": " << exchange.what << " " << exchange.error.message();
            continue;
        }
        EXPECT_TRUE(exchange.failed) << c.name;
        EXPECT_EQ(exchange.error, std::errc::timed_out) << c.name << ": " << exchange.error.message();
        // 4 pauses of 400 ms and a time-out of 1500 ms make 3100 ms. A time-out counted from the
        // start of the request would have ended the exchange at about 1500 ms.
        EXPECT_GE(took, 4 * 400ms + 1500ms) << c.name;
    }
}

// While the body stream holds a write back, the exchange is waiting for its reader and not for the
// server, so that time must not count towards the time-out. The second half checks that the same
// time-out still applies when it is the server that stops.
TEST(TransportResponseTest, AReaderPausingLongerThanTheTimeOutIsNoSilenceOfTheServer) {
    const std::string payload(4 * 1024 * 1024, 'p');
    testsupport::ScriptedServer server([&](testsupport::ScriptedServer::Connection& connection) {
        if (connection.readRequest().empty()) return;
        connection.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n\r\n" + payload);
        connection.hold();
    });
    network::transport::http_client_config config;
    config.set_timeout(std::chrono::seconds(1));
    // With pieces of 64 KiB the first write is a small part of the 4 MiB, so nearly the whole body
    // is still to be read after the pause.
    config.set_chunksize(64 * 1024);
    // Holds the first write for 2.5 s, well beyond the 1 s time-out set above.
    auto body = std::make_shared<CountingBody>(std::chrono::milliseconds(2500));
    const Exchange exchange = fetchInto(server.origin(), body, config);
    EXPECT_TRUE(exchange.ok()) << exchange.what << " " << exchange.error.message();
    EXPECT_EQ(body->total(), payload.size());

    // A server that goes silent still times out.
    testsupport::ScriptedServer silent([&](testsupport::ScriptedServer::Connection& connection) {
        if (connection.readRequest().empty()) return;
        // Sends 5 of the 100 bytes announced and then nothing, with the connection left open.
        connection.write("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nfirst");
        connection.hold();
    });
    // This stream holds nothing back, so the silence can only be the server's.
    const Exchange stalled = fetchInto(silent.origin(), std::make_shared<CountingBody>(), config);
    EXPECT_TRUE(stalled.failed);
    EXPECT_EQ(stalled.error, std::errc::timed_out) << stalled.error.message();
}

// Bytes that came after the body may already have been decrypted and be waiting inside the TLS
// layer, where looking at the socket does not show them. The connection must not be used again
// then, or the next request would take them for its answer.
TEST(TransportResponseTest, BytesLeftInTheTlsLayerKeepAConnectionOutOfThePool) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
    // Its body differs from the "ok" of the real answer, so a second exchange that read these
    // bytes would be caught by its content and not only by the connection count.
    const std::string injected = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\ninjected";
    struct Case {
        const char* name;
        std::function<void(testsupport::ScriptedServer::Connection&)> answer;
    };
    // The first two rows write the head and then the body with the extra bytes behind it, so both
    // share a record. The other two put the extra bytes in a record that follows the body's. The
    // client wants 2 bytes of body in each case and has to notice what lies beyond them.
    const Case cases[] = {
        {"a stray CRLF in the body's record",
         [&](testsupport::ScriptedServer::Connection& c) {
             // The body is written only if the head went out, so nothing is sent on a connection
             // that already failed.
             if (c.write(head)) c.write("ok\r\n");
         }},
        {"a whole response in the body's record",
         [&](testsupport::ScriptedServer::Connection& c) {
             if (c.write(head)) c.write("ok" + injected);
         }},
        {"a stray CRLF in a record of its own",
         [&](testsupport::ScriptedServer::Connection& c) {
             c.writeRecords({head + "ok", "\r\n"});
         }},
        {"a whole response in a record of its own",
         [&](testsupport::ScriptedServer::Connection& c) {
             c.writeRecords({head + "ok", injected});
         }},
    };
    for (const Case& c : cases) {
        // The script keeps answering on the connection, so a client that did use it again would
        // get a reply, and the count below would show 1.
        testsupport::ScriptedServer server(
            [&](testsupport::ScriptedServer::Connection& connection) {
                while (!connection.readRequest().empty()) c.answer(connection);
            },
            testsupport::loopbackServerTls());
        auto client = transporttest::client(server.origin());
        const Exchange first = fetch(*client, get());
        const Exchange second = fetch(*client, get());
        EXPECT_TRUE(first.ok()) << c.name << ": " << first.what;
        EXPECT_EQ(first.body, "ok") << c.name;
        EXPECT_TRUE(second.ok()) << c.name << ": " << second.what;
        EXPECT_EQ(second.body, "ok") << c.name;
        // The first exchange succeeds in spite of the extra bytes; what they cost is the
        // connection, so the second request needs a new one.
        EXPECT_EQ(server.connections(), 2) << c.name;
    }
}

}  // namespace
