// The HTTP library's stock client (web::http::client::http_client with its own transport), the
// client a C++ user would otherwise pick, as a side of bench-http's small-GET rows:
//
//   corlith-bench-stock-client timed URL COUNT BODY CA_FILE TLS12_CIPHER TLS13_CIPHER [--perf-control CTL ACK]
//       one client; a first GET opens its connection and is not timed, then COUNT timed GETs
//       (bench/support/TimedRequests.h), each of which must answer 200 with exactly BODY;
//       prints "timed SECONDS CPU_SECONDS VOLUNTARY_SWITCHES"
//   corlith-bench-stock-client gets CA_FILE TLS12_CIPHER TLS13_CIPHER URL COUNT
//       COUNT GETs one after another by one client, each body written to standard output
//
// Each of its new TLS connections makes a context of its own that loads the system's trust
// store before the test root is added: the stock client does that, so the GETs on new
// connections pay it as a user of the client would. Both sides of a row negotiate the same
// cipher. Waiting on a request's task is this program's own main thread, as a plain caller of
// the client would.

#include <openssl/ssl.h>

#include <cpprest/http_client.h>

#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/TimedRequests.h"

namespace {

web::http::client::http_client makeClient(const std::string& url, const std::string& caFile, const std::string& tls12,
                                          const std::string& tls13) {
    web::http::client::http_client_config config;
    config.set_ssl_context_callback([caFile, tls12, tls13](boost::asio::ssl::context& context) {
        context.load_verify_file(caFile);
        if (SSL_CTX_set_cipher_list(context.native_handle(), tls12.c_str()) != 1 ||
            SSL_CTX_set_ciphersuites(context.native_handle(), tls13.c_str()) != 1) {
            throw std::runtime_error("the ciphers were refused");
        }
    });
    return web::http::client::http_client(url, config);
}

// One GET by `client`; throws unless it answered 200. Returns its body.
std::string get(web::http::client::http_client& client) {
    web::http::http_response response = client.request(web::http::methods::GET).get();
    std::string body = response.extract_string(true).get();
    if (response.status_code() != web::http::status_codes::OK) {
        throw std::runtime_error("status " + std::to_string(response.status_code()));
    }
    return body;
}

// Ends the program once what it printed is out, without the library's exit handlers: joining
// its pool after OpenSSL's own clean-up at exit can spin for ever in OpenSSL's locks, which
// once held a benchmark for ten minutes after its figures were printed. Nothing is left to
// save: every answer was checked and printed before.
[[noreturn]] void leave(int status) {
    std::cout << std::flush;
    std::cerr << std::flush;
    std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        bench_support::PerfWindow perf(args);
        if (args.size() == 7 && args[0] == "timed") {
            const int count = std::stoi(args[2]);
            const std::string& expected = args[3];
            web::http::client::http_client client = makeClient(args[1], args[4], args[5], args[6]);
            auto checked = [&] {
                const std::string body = get(client);
                if (body != expected) throw std::runtime_error("unexpected body: " + body.substr(0, 40));
            };
            checked();
            bench_support::timeRequests(perf, count, checked);
            leave(0);
        }
        if (args.size() == 6 && args[0] == "gets") {
            web::http::client::http_client client = makeClient(args[4], args[1], args[2], args[3]);
            const int count = std::stoi(args[5]);
            for (int i = 0; i < count; ++i) std::cout << get(client);
            leave(0);
        }
        std::cerr << "usage: corlith-bench-stock-client timed URL COUNT BODY CA_FILE TLS12_CIPHER TLS13_CIPHER "
                     "[--perf-control CTL ACK]\n"
                     "       corlith-bench-stock-client gets CA_FILE TLS12_CIPHER TLS13_CIPHER URL COUNT\n";
        return 2;
    } catch (const std::exception& e) {
        std::cerr << "corlith-bench-stock-client: " << e.what() << "\n";
        leave(1);
    }
}
