// The test nginx's access log, as the transport's tests and every later area's read it to count what
// reached the server.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "tests/support/NginxServer.h"

namespace {

// nginx writes a request's entry after its answer has gone out, so a reader that looks at
// once can miss it (seen in CI under load). Here the entry is made slow on purpose: a log
// format whose one variable takes a script 300 ms to fill is written first, then the
// server's own entry. Asked after each answer, the log still holds every answered request.
TEST(NginxServerTest, EveryAnsweredRequestIsInTheLogOnceTheAnswerIsSeen) {
    testsupport::NginxServer::Options options;
    options.mainDirectives.push_back(testsupport::njsModuleDirective());
    options.files.push_back({"slow.js",
                             "function value(r) { const end = Date.now() + 300; while (Date.now() < end) {} "
                             "return 'late'; }\nexport default {value};\n"});
    options.httpDirectives.push_back("js_import slow from slow.js;");
    options.httpDirectives.push_back("js_set $slow_value slow.value;");
    options.httpDirectives.push_back("log_format slow '$slow_value';");
    options.locations.push_back(
        "location = /ping { access_log /dev/null slow; access_log access.log corlith; return 200 'pong'; }");
    testsupport::NginxServer server(options);

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);

    const std::string request = "GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    for (size_t sent = 1; sent <= 3; ++sent) {
        ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
        std::string answer;
        char buffer[512];
        while (answer.size() < 4 || answer.compare(answer.size() - 4, 4, "pong") != 0) {
            const ssize_t got = ::recv(fd, buffer, sizeof(buffer), 0);
            ASSERT_GT(got, 0) << "after " << sent << " requests";
            answer.append(buffer, static_cast<size_t>(got));
        }
        EXPECT_EQ(server.accessLog().size(), sent);
    }
    ::close(fd);
}

}  // namespace
