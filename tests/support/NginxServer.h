#pragma once

// nginx on 127.0.0.1 for tests and benchmarks: the fixture writes its configuration into a
// temporary folder, starts it in the foreground (one process, no daemon) on a free port,
// waits until it accepts connections and stops it by its pid when it goes, so nothing it
// started outlives it. Its access log has one JSON object per request (see kLogFormat).
//
// What a test serves is given as location blocks. A location that must see the request body
// (nginx reads a body only when it passes it on) proxies to an inner plain server of the same
// nginx ("sink" locations, reached as http://{{SINK}}), and the outer location's access log
// entry then carries the body. Extra directives go into the http or server block, so later
// tests can add limit_rate, dav methods, njs modules and the like.

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cpprest/json.h>

#include "platform/system/Process.h"
#include "tests/support/FreePort.h"
#include "tests/support/ServerProcess.h"

namespace testsupport {

// The server's TLS material: the chain it presents (leaf first) and the leaf's key, as PEM,
// and optionally a DER OCSP response it staples to every handshake.
struct ServerTls {
    std::string chainFile;
    std::string keyFile;
    std::string ocspResponseFile;
};

// One thing to serve: a location of the outer server, and optionally its partner location
// in the inner server.
struct NginxRoute {
    std::string location;
    std::string sinkLocation;
};

class NginxServer {
public:
    struct Options {
        // nullopt serves plain HTTP.
        std::optional<ServerTls> tls;
        std::vector<std::string> locations;
        std::vector<std::string> sinkLocations;
        std::vector<std::string> serverDirectives;
        std::vector<std::string> httpDirectives;
        // Directives of the main context (load_module, ...).
        std::vector<std::string> mainDirectives;
        // Connections its one worker holds at once, its own to the sink included; past them it
        // refuses new ones.
        int workerConnections = 512;
        // Files written into the server's folder before it starts (scripts a location
        // imports), by their path relative to that folder, which relative paths in directives
        // resolve against.
        std::vector<std::pair<std::string, std::string>> files;

        Options& add(const NginxRoute& route) {
            if (!route.location.empty()) locations.push_back(route.location);
            if (!route.sinkLocation.empty()) sinkLocations.push_back(route.sinkLocation);
            return *this;
        }
    };

    static constexpr const char* kLogFormat =
        "'{\"method\":\"$request_method\",\"uri\":\"$request_uri\",\"status\":\"$status\","
        "\"connection\":\"$connection\",\"connectionRequests\":\"$connection_requests\","
        "\"trackingId\":\"$http_trackingid\",\"userAgent\":\"$http_user_agent\",\"date\":\"$http_date\","
        "\"authorization\":\"$http_authorization\",\"contentType\":\"$content_type\","
        "\"contentEncoding\":\"$http_content_encoding\",\"acceptEncoding\":\"$http_accept_encoding\","
        "\"contentRange\":\"$http_content_range\",\"contentLength\":\"$http_content_length\","
        "\"deviceUrl\":\"$http_orvan_device_url\",\"prelogin\":\"$http_x_prelogin_userid\","
        "\"cookie\":\"$http_cookie\",\"time\":\"$msec\","
        "\"serverName\":\"$ssl_server_name\",\"cacheControl\":\"$http_cache_control\","
        "\"pragma\":\"$http_pragma\",\"tls\":\"$ssl_protocol $ssl_cipher\",\"sessionReused\":\"$ssl_session_reused\","
        "\"body\":\"$request_body\"}'";

    explicit NginxServer(Options options) : mOptions(std::move(options)) {
        std::filesystem::create_directories(mFolder.path() / "root");
        for (const auto& file : mOptions.files) {
            const auto path = mFolder.path() / file.first;
            std::filesystem::create_directories(path.parent_path());
            std::ofstream(path, std::ios::binary) << file.second;
        }
        start();
    }
    ~NginxServer() { stop(); }
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    uint16_t port() const { return mPort; }
    // scheme://host:port, the host 127.0.0.1 unless given.
    std::string origin(const std::string& host = "127.0.0.1") const {
        return std::string(mOptions.tls ? "https://" : "http://") + host + ":" + std::to_string(mPort);
    }
    int pid() const { return mChild ? mChild->id() : 0; }
    std::string folder() const { return mFolder.path().string(); }
    // Writes a file to serve below the document root; returns its path.
    std::string writeFile(const std::string& relativePath, const std::string& content) const {
        const auto path = mFolder.path() / "root" / relativePath;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
        return path.string();
    }

    // The access log's entries, once at least `count` are there. nginx writes an entry just
    // after the response has gone out, so a client can see its answer before the entry: the
    // read waits first for an answer from the inner server (which logs nothing), which the one
    // worker gives only after it has finished every request it answered before. So every
    // request whose answer a caller has seen is in what this returns. Throws when the entries
    // do not come within the bound.
    std::vector<web::json::value> accessLog(size_t count = 0,
                                            std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        settle(bound);
        for (;;) {
            std::vector<web::json::value> entries = readAccessLog();
            if (entries.size() >= count) return entries;
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("nginx logged " + std::to_string(entries.size()) + " of " +
                                         std::to_string(count) + " requests");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    std::string errorLog() const { return read(mFolder.path() / "error.log"); }

    // Stops nginx (fast shutdown, then a kill if it lingers) and waits for it.
    void stop() {
        if (!mChild) return;
        platform::ProcessExit ignored;
        mChild->stop(std::chrono::seconds(5), ignored);
        mChild.reset();
    }

private:
    // A private folder below the system's temporary folder, removed with everything in it.
    class Folder {
    public:
        Folder() {
            std::string pattern = (std::filesystem::temp_directory_path() / "corlith-nginx-XXXXXX").string();
            if (!mkdtemp(&pattern[0])) throw std::runtime_error("no temporary folder for nginx");
            mPath = pattern;
        }
        ~Folder() {
            std::error_code ignored;
            std::filesystem::remove_all(mPath, ignored);
        }
        const std::filesystem::path& path() const { return mPath; }

    private:
        std::filesystem::path mPath;
    };

    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // One plain request to the inner server's answer that logs nothing, read to its end. A
    // stopped server has logged everything already.
    void settle(std::chrono::milliseconds bound) const {
        if (!mChild) return;
        struct Socket {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            ~Socket() {
                if (fd >= 0) ::close(fd);
            }
        } socket;
        const int fd = socket.fd;
        if (fd < 0) throw std::runtime_error("no socket to reach nginx");
        timeval timeout{};
        timeout.tv_sec = static_cast<time_t>(bound.count() / 1000);
        timeout.tv_usec = static_cast<suseconds_t>((bound.count() % 1000) * 1000);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(mSinkPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::string request = std::string("GET ") + kSettledPath + " HTTP/1.0\r\n\r\n";
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            throw std::runtime_error("nginx's inner server could not be reached to settle its log");
        }
        char buffer[512];
        std::string answer;
        for (ssize_t got; (got = ::recv(fd, buffer, sizeof(buffer), 0)) != 0;) {
            if (got < 0) {
                if (errno == EINTR) continue;
                throw std::runtime_error("nginx's inner server did not answer the request that settles its log");
            }
            answer.append(buffer, static_cast<size_t>(got));
        }
        if (answer.compare(0, 12, "HTTP/1.1 204") != 0) {
            throw std::runtime_error("nginx's inner server answered the settling request with: " + answer);
        }
    }

    static std::string replaceSink(std::string text, uint16_t sinkPort) {
        const std::string marker = "{{SINK}}";
        const std::string target = "127.0.0.1:" + std::to_string(sinkPort);
        for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at + target.size())) {
            text.replace(at, marker.size(), target);
        }
        return text;
    }

    std::vector<web::json::value> readAccessLog() const {
        std::vector<web::json::value> entries;
        std::istringstream lines(read(mFolder.path() / "access.log"));
        std::string line;
        while (std::getline(lines, line)) {
            if (line.empty()) continue;
            try {
                entries.push_back(web::json::value::parse(line));
            } catch (const web::json::json_exception&) {
                break;  // a line still being written
            }
        }
        return entries;
    }

    std::string configuration(uint16_t port, uint16_t sinkPort) const {
        const std::string folder = mFolder.path().string();
        std::ostringstream conf;
        for (const std::string& directive : mOptions.mainDirectives) conf << directive << "\n";
        conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
             << "pid " << folder << "/nginx.pid;\n"
             << "error_log " << folder << "/error.log info;\n"
             << "events { worker_connections " << mOptions.workerConnections << "; }\n"
             << "http {\n"
             << "  log_format corlith escape=json " << kLogFormat << ";\n"
             << "  access_log " << folder << "/access.log corlith;\n"
             << "  client_body_temp_path " << folder << "/client_body;\n"
             << "  proxy_temp_path " << folder << "/proxy;\n"
             << "  fastcgi_temp_path " << folder << "/fastcgi;\n"
             << "  uwsgi_temp_path " << folder << "/uwsgi;\n"
             << "  scgi_temp_path " << folder << "/scgi;\n"
             << "  client_body_buffer_size 1m;\n"
             << "  keepalive_requests 100000;\n"
             << "  default_type application/octet-stream;\n";
        for (const std::string& directive : mOptions.httpDirectives) conf << "  " << directive << "\n";
        conf << "  server {\n"
             << "    listen 127.0.0.1:" << port << (mOptions.tls ? " ssl" : "") << ";\n"
             << "    server_name localhost;\n"
             << "    root " << folder << "/root;\n";
        if (mOptions.tls) {
            conf << "    ssl_certificate " << mOptions.tls->chainFile << ";\n"
                 << "    ssl_certificate_key " << mOptions.tls->keyFile << ";\n";
            if (!mOptions.tls->ocspResponseFile.empty()) {
                conf << "    ssl_stapling on;\n"
                     << "    ssl_stapling_file " << mOptions.tls->ocspResponseFile << ";\n";
            }
        }
        for (const std::string& directive : mOptions.serverDirectives) conf << "    " << directive << "\n";
        for (const std::string& location : mOptions.locations)
            conf << "    " << replaceSink(location, sinkPort) << "\n";
        conf << "  }\n"
             << "  server {\n"
             << "    listen 127.0.0.1:" << sinkPort << ";\n"
             << "    access_log off;\n"
             << "    location = " << kSettledPath << " { return 204; }\n";
        for (const std::string& location : mOptions.sinkLocations) conf << "    " << location << "\n";
        conf << "  }\n}\n";
        return conf.str();
    }

    void start() {
        const std::string folder = mFolder.path().string();
        for (int attempt = 0; attempt < 5; ++attempt) {
            mPort = freeLoopbackPort();
            const uint16_t sinkPort = freeLoopbackPort();
            mSinkPort = sinkPort;
            std::ofstream(mFolder.path() / "nginx.conf") << configuration(mPort, sinkPort);
            std::filesystem::remove(mFolder.path() / "error.log");
            platform::ProcessOptions options;
            options.arguments = {
                "nginx", "-p", folder + "/", "-c", folder + "/nginx.conf", "-e", folder + "/error.log"};
            options.output = platform::StreamTarget::file(folder + "/stdout.log");
            options.error = platform::StreamTarget::file(folder + "/stderr.log");
            if (const std::error_code error = startServer(options, mChild)) {
                throw std::runtime_error("nginx could not be started: " + error.message());
            }
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (std::chrono::steady_clock::now() < deadline) {
                platform::ProcessExit ended;
                if (!mChild->wait(std::chrono::milliseconds(0), ended)) break;
                if (listensOn(mChild->id(), mPort) && listensOn(mChild->id(), sinkPort)) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            stop();
            const std::string log = errorLog() + read(mFolder.path() / "stderr.log");
            if (log.find("Address already in use") == std::string::npos) {
                throw std::runtime_error("nginx did not start: " + log);
            }
        }
        throw std::runtime_error("nginx found no free port");
    }

    Options mOptions;
    Folder mFolder;
    static constexpr const char* kSettledPath = "/__settled";

    uint16_t mPort = 0;
    uint16_t mSinkPort = 0;
    std::unique_ptr<platform::Process> mChild;
};

// The main-context directive that loads njs (Debian package libnginx-mod-http-js), for
// locations answered by a script.
inline std::string njsModuleDirective() { return "load_module /usr/lib/nginx/modules/ngx_http_js_module.so;"; }

// nginx's quoting of a literal text in a directive argument.
inline std::string nginxQuoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) {
        if (c == '\'' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    return quoted + "'";
}

// `match` (e.g. "= /v1/region") answered with `status` and `body` of `contentType`; an
// empty body sends none. Extra directives go first (add_header, gzip, ...).
inline NginxRoute answerRoute(const std::string& match, int status, const std::string& contentType,
                              const std::string& body, const std::string& extra = "") {
    std::string location = "location " + match + " { " + extra + " ";
    if (!contentType.empty()) location += "default_type " + nginxQuoted(contentType) + "; ";
    location += "return " + std::to_string(status);
    if (!body.empty()) location += " " + nginxQuoted(body);
    return {location + "; }", ""};
}

// The same answer, given by the inner server, so that the access log entry of the request
// carries its body.
inline NginxRoute capturingRoute(const std::string& path, int status, const std::string& contentType,
                                 const std::string& body) {
    const std::string inner = "/__sink" + path;
    NginxRoute route;
    route.location = "location = " + path + " { proxy_pass http://{{SINK}}" + inner +
                     "; proxy_pass_request_headers on; proxy_intercept_errors off; }";
    route.sinkLocation = answerRoute("= " + inner, status, contentType, body).location;
    return route;
}

// A string of the entry's field; empty when it lacks one.
inline std::string logField(const web::json::value& entry, const std::string& name) {
    if (!entry.is_object() || !entry.has_field(name) || !entry.at(name).is_string()) return std::string();
    return entry.at(name).as_string();
}

}  // namespace testsupport
