// What the transport writes into a request's head as it is: header names and methods (tokens)
// and the host of a CONNECT request, byte by byte, against a real server on 127.0.0.1 that
// must hear nothing of what is refused.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include <cpprest/uri_builder.h>

#include "HttpTransport/HttpText.h"
#include "support/TransportTestKit.h"
#include "tests/support/ScriptedServer.h"

namespace {

using transporttest::fetch;

// Every character a token may hold (RFC 9110), written out rather than derived.
const std::string kTokenCharacters = "!#$%&'*+-.^_`|~0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

bool inToken(int byte) { return kTokenCharacters.find(static_cast<char>(byte)) != std::string::npos; }

// A plain server that keeps the head of every request it reads and answers each with an empty 200.
class HeadRecorder {
public:
    HeadRecorder()
        : mServer([this](testsupport::ScriptedServer::Connection& connection) {
              for (std::string head = connection.readUntil("\r\n\r\n"); !head.empty();
                   head = connection.readUntil("\r\n\r\n")) {
                  {
                      std::lock_guard<std::mutex> lock(mMutex);
                      mHeads.push_back(head);
                  }
                  connection.write("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
              }
          }) {}

    std::string origin() const { return mServer.origin(); }
    std::vector<std::string> heads() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mHeads;
    }

private:
    mutable std::mutex mMutex;
    std::vector<std::string> mHeads;
    testsupport::ScriptedServer mServer;
};

// The announced length read straight from digits must be the library's own answer for every
// value, those it hands back to the library included.
TEST(HttpTextTest, AnnouncedContentLengthIsTheLibrarysAnswer) {
    web::http::http_headers none;
    EXPECT_EQ(0u, network::transport::announcedContentLength(none));
    const char* const values[] = {"12", "0", "007", "1234567890123456789", "18446744073709551615",
                                  "99999999999999999999", "", " 12", "12 ", "+5", "-1", "12abc", "0x10",
                                  // Read past the blank or the sign, these would announce 12.
                                  "1 2", "1+2", "1\t2"};
    for (const char* value : values) {
        web::http::http_headers headers;
        headers.add("content-length", value);
        EXPECT_EQ(headers.content_length(), network::transport::announcedContentLength(headers)) << '"' << value << '"';
    }
    web::http::http_headers large;
    large.add("Content-Length", "1234567890123456789");
    EXPECT_EQ(1234567890123456789u, network::transport::announcedContentLength(large));
}

// Header names and list tokens match whatever the letter case of ASCII letters, and only of
// them: no other byte is taken for another (a fold of every byte by a bit would match "[" and "{",
// "@" and "`").
TEST(HttpTextTest, NamesMatchIgnoringTheCaseOfAsciiLettersOnly) {
    struct Case {
        std::string text;
        const char* name;
        bool equal;
    };
    const Case cases[] = {
        {"Content-Type", "content-type", true},
        {"CONTENT-TYPE", "Content-Type", true},
        {"content-typ", "Content-Type", false},
        {"Content-Typf", "Content-Type", false},
        {"[", "{", false},
        {"@", "`", false},
        {"^", "~", false},
        {"\xc0", "\xe0", false},
        {"", "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.name);
        EXPECT_EQ(network::transport::equalsIgnoringCase(c.text, c.name), c.equal);
    }
    EXPECT_TRUE(network::transport::hasToken("keep-alive, Upgrade", "upgrade"));
    EXPECT_FALSE(network::transport::hasToken("keep-alive, [pgrade", "{pgrade"));
}

// Where a head ends, whether found in the whole text at once or by a reader that gets it a few
// bytes at a time and searches only what it had not searched before.
TEST(HttpTextTest, AHeadEndsAtItsFirstEmptyLineFoundAtOnceOrPieceByPiece) {
    struct Case {
        const char* name;
        std::string head;  // up to and including its empty line; everything when it has none
        std::string after;
        bool ends = true;
        bool fields = true;  // its field lines are read
    };
    const Case cases[] = {
        {"CRLF", "HTTP/1.1 200 OK\r\nA: b\r\n\r\n", "AB\r\n\r\nWXYZ"},
        {"LF only", "HTTP/1.1 200 OK\nA: b\n\n", "AB\r\n\r\nWXYZ"},
        {"LF lines, a CRLF empty line", "HTTP/1.1 200 OK\nA: b\n\r\n", "AB\n\nWXYZ"},
        {"CRLF lines, an LF empty line", "HTTP/1.1 200 OK\r\nA: b\r\n\n", "AB\r\n\r\nWXYZ"},
        {"no fields", "HTTP/1.1 204 No Content\n\n", "\n\n"},
        // A line of two CRs is no empty line, and no field line either.
        {"a line of two CRs", "HTTP/1.1 200 OK\r\nA: b\r\n\r\r\n\r\n", "", true, false},
        {"no empty line yet", "HTTP/1.1 200 OK\r\nA: b\r\n\r", "", false, false},
        {"a line of a CR and a blank", "HTTP/1.1 200 OK\r\nA: b\r\n\r \n", "", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = c.head + c.after;
        const size_t end = c.ends ? c.head.size() : std::string::npos;
        EXPECT_EQ(network::transport::responseHeadEnd(text.data(), text.size()), end);
        for (size_t step = 1; step <= 3; ++step) {
            size_t searched = 0;
            size_t found = std::string::npos;
            for (size_t size = step; found == std::string::npos && searched < text.size(); size += step) {
                size = std::min(size, text.size());
                found = network::transport::responseHeadEnd(text.data(), size, searched);
                searched = size;
            }
            EXPECT_EQ(found, end) << step << " bytes at a time";
        }
        std::vector<network::transport::HeaderField> fields;
        EXPECT_EQ(network::transport::parseHeaderFields(text, text.find('\n') + 1, fields), c.fields);
        if (c.fields && c.head.find("A: b") != std::string::npos) {
            ASSERT_EQ(fields.size(), 1u);
            EXPECT_EQ(fields[0], network::transport::HeaderField("A", "b"));
        }
    }
}

TEST(HttpTextTest, EveryByteOutsideATokenKeepsAHeaderNameOrAMethodOffTheWire) {
    HeadRecorder server;
    auto client = transporttest::client(server.origin());
    size_t sent = 0;
    for (int byte = 0; byte < 256; ++byte) {
        SCOPED_TRACE("byte " + std::to_string(byte));
        const char c = static_cast<char>(byte);
        const std::string name = std::string("X-A") + c + "B";
        web::http::http_request named = transporttest::get("/");
        named.headers().add(name, "1");
        const transporttest::Exchange byName = fetch(*client, named);

        const std::string method = std::string("GE") + c + "T";
        web::http::http_request withMethod(method);
        withMethod.set_request_uri("/");
        const transporttest::Exchange byMethod = fetch(*client, withMethod);

        if (inToken(byte)) {
            EXPECT_TRUE(byName.ok()) << byName.what;
            EXPECT_TRUE(byMethod.ok()) << byMethod.what;
            sent += 2;
            const std::vector<std::string> heads = server.heads();
            ASSERT_EQ(heads.size(), sent);
            EXPECT_NE(heads[sent - 2].find("\r\n" + name + ": 1\r\n"), std::string::npos);
            EXPECT_EQ(heads[sent - 1].rfind(method + " / HTTP/1.1\r\n", 0), 0u);
        } else {
            EXPECT_FALSE(byName.answered);
            EXPECT_EQ(byName.error, std::errc::invalid_argument);
            EXPECT_EQ(byName.what, "A request header name is invalid.");
            EXPECT_FALSE(byMethod.answered);
            EXPECT_EQ(byMethod.error, std::errc::invalid_argument);
            EXPECT_EQ(byMethod.what, "The method string is invalid.");
        }
    }
    // Each refused request stopped before a byte of it left: the server heard only the others.
    EXPECT_EQ(server.heads().size(), sent);
    EXPECT_EQ(sent, 2 * kTokenCharacters.size());
}

TEST(HttpTextTest, ACONNECTTargetHoldsOnlyWhatAnAuthorityMay) {
    // A registered name's characters (RFC 3986), written out rather than derived.
    const std::string registered = "-._~!$&'()*+,;=%0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
    for (int byte = 0; byte < 256; ++byte) {
        const char c = static_cast<char>(byte);
        EXPECT_EQ(network::transport::isAuthorityHost(std::string("a") + c + "b"),
                  registered.find(c) != std::string::npos)
            << "byte " << byte;
    }
    for (const char* host : {"example.com", "127.0.0.1", "[::1]", "[fe80::1%25eth0]", "xn--bcher-kva.example"}) {
        EXPECT_TRUE(network::transport::isAuthorityHost(host)) << host;
    }
    for (const char* host : {"", "[]", "[::1", "::1]", "[::1]x", "[::1 ]", "a b", "a:b", "a[b", "a/b", "a@b"}) {
        EXPECT_FALSE(network::transport::isAuthorityHost(host)) << host;
    }

    // A host the URI parser lets through but no authority holds never reaches the proxy.
    std::atomic<int> heard{0};
    testsupport::ScriptedServer proxy([&](testsupport::ScriptedServer::Connection& connection) {
        ++heard;
        connection.readUntil("\r\n\r\n");
        connection.write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
    });
    network::transport::http_client_config config = transporttest::trustingTestRoot();
    config.set_proxy(web::web_proxy(web::uri(proxy.origin())));
    const transporttest::Exchange refused =
        fetch(*transporttest::client("https://a[b:443", config), transporttest::get());
    EXPECT_FALSE(refused.answered);
    EXPECT_EQ(refused.error, std::errc::invalid_argument) << refused.what;
    EXPECT_EQ(refused.what, "The host to tunnel to is invalid.");
    EXPECT_EQ(proxy.connections(), 0);
    EXPECT_EQ(heard.load(), 0);
}

}  // namespace

// The request line's target is joined as text for a client of an origin; it must be exactly what
// the library's URI builder makes of the same base and request URI, whatever the request's
// path, query and fragment hold, and a base with a path of its own still goes through the builder.
TEST(HttpTextTest, ARequestTargetJoinedAsTextIsTheBuildersJoin) {
    const std::vector<std::string> bases = {"https://example.test:8443", "https://example.test/",
                                            "http://example.test",       "https://example.test/api",
                                            "https://example.test/api/", "https://example.test/?k=v"};
    const std::vector<std::string> relatives = {"",
                                                "/",
                                                "/small",
                                                "small",
                                                "/a/b/",
                                                "/a%20b/c?x=1&y=%2F#frag",
                                                "?only=query",
                                                "/p?q",
                                                "#only-fragment",
                                                "/%E2%82%AC/%3F?a=%26&b"};
    for (const std::string& baseText : bases) {
        for (const std::string& relativeText : relatives) {
            const web::uri base(baseText);
            const web::uri relative(relativeText);
            const web::uri full = web::uri_builder(base).append(relative).to_uri();
            std::string expected = full.resource().to_string();
            if (expected.empty()) expected = "/";
            EXPECT_EQ(network::transport::request_target(base, relative, false), expected)
                << baseText << " + " << relativeText;
            EXPECT_EQ(network::transport::request_target(base, relative, true), full.to_string())
                << baseText << " + " << relativeText;
        }
    }
}
