// libcurl's side of the kept-alive small GETs, timed in its own process as ours is in
// corlith-bench-client (bench/support/TimedRequests.h):
//
//   corlith-bench-libcurl URL COUNT BODY CA_FILE TLS12_CIPHER TLS13_CIPHER [--perf-control CTL ACK]
//
// One easy handle, reused for every request, so every request after the first goes on the
// connection the first opened; the first opens it and is not timed. Each of the COUNT timed
// GETs must answer 200 with exactly BODY on that same connection (no new connection made), or
// the program fails. Prints "timed SECONDS CPU_SECONDS VOLUNTARY_SWITCHES".

#include <curl/curl.h>

#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/support/TimedRequests.h"

namespace {

size_t collect(char* data, size_t size, size_t count, void* body) {
    static_cast<std::string*>(body)->append(data, size * count);
    return size * count;
}

void check(CURLcode code, const char* what) {
    if (code != CURLE_OK) throw std::runtime_error(std::string(what) + ": " + curl_easy_strerror(code));
}

class Getter {
public:
    Getter(const std::string& url, const std::string& caFile, const std::string& tls12, const std::string& tls13)
        : mHandle(curl_easy_init(), curl_easy_cleanup) {
        if (!mHandle) throw std::runtime_error("curl_easy_init failed");
        CURL* handle = mHandle.get();
        check(curl_easy_setopt(handle, CURLOPT_URL, url.c_str()), "URL");
        check(curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.c_str()), "CA file");
        check(curl_easy_setopt(handle, CURLOPT_SSL_CIPHER_LIST, tls12.c_str()), "TLS 1.2 cipher");
        check(curl_easy_setopt(handle, CURLOPT_TLS13_CIPHERS, tls13.c_str()), "TLS 1.3 cipher");
        check(curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, collect), "write function");
        check(curl_easy_setopt(handle, CURLOPT_WRITEDATA, &mBody), "write data");
    }

    // One GET; throws unless it answered 200 with `expected`, on the open connection when
    // `reused` (no connection made for it).
    void get(const std::string& expected, bool reused) {
        mBody.clear();
        CURL* handle = mHandle.get();
        check(curl_easy_perform(handle), "GET");
        long status = 0;
        long connects = 0;
        check(curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status), "status");
        check(curl_easy_getinfo(handle, CURLINFO_NUM_CONNECTS, &connects), "connections");
        if (status != 200) throw std::runtime_error("status " + std::to_string(status));
        if (mBody != expected) throw std::runtime_error("unexpected body: " + mBody.substr(0, 40));
        if (reused && connects != 0) throw std::runtime_error("a request opened a new connection");
    }

private:
    std::unique_ptr<CURL, void (*)(CURL*)> mHandle;
    std::string mBody;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        bench_support::PerfWindow perf(args);
        if (args.size() != 6) {
            std::cerr << "usage: corlith-bench-libcurl URL COUNT BODY CA_FILE TLS12_CIPHER TLS13_CIPHER "
                         "[--perf-control CTL ACK]\n";
            return 2;
        }
        const int count = std::stoi(args[1]);
        const std::string& body = args[2];
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) throw std::runtime_error("curl_global_init failed");
        {
            Getter getter(args[0], args[3], args[4], args[5]);
            getter.get(body, false);
            bench_support::timeRequests(perf, count, [&] { getter.get(body, true); });
        }
        curl_global_cleanup();
        return 0;
    } catch (const std::exception& e) {
        std::cerr << "corlith-bench-libcurl: " << e.what() << "\n";
        return 1;
    }
}
