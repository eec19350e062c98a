#pragma once

// squid on 127.0.0.1 for tests that go through a real proxy: the fixture writes its
// configuration, password file, cache and log folders into a temporary folder, runs
// `squid -N -n NAME -f CONF` in the foreground (no daemon, no cache on disk, a service name of
// its own) on a free port, waits until it accepts connections and stops it by its pid when it
// goes; squid's helpers end with it, so nothing it started outlives the fixture.
//
// By default it lets everyone through. With Basic users it asks every request for
// credentials (407 with "Proxy-Authenticate: Basic realm=...") and checks them with the
// basic_ncsa_auth helper against a password file made from the users given; paths named as
// open pass without credentials. Extra directives (more auth_param schemes, CONNECT rules,
// peers) go before the access rules. Its access log has one line per request (see accessLog).
//
// Run as root, squid works as the "proxy" user: the folder is then made below /tmp (a
// temporary folder of a test home lies inside folders only root may enter) and handed to that
// user. Any name squid would resolve goes to 127.0.0.1.

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/Process.h"
#include "tests/platform/system/support/TestEnvironment.h"
#include "tests/support/FreePort.h"
#include "tests/support/ServerProcess.h"

namespace testsupport {

class SquidProxy {
public:
    struct Options {
        // User name to password; empty: no authentication asked.
        std::map<std::string, std::string> basicUsers;
        std::string realm = "corlith";
        // Regular expressions over a request URL's path that pass without credentials.
        std::vector<std::string> openPaths;
        // Lines added before the access rules.
        std::vector<std::string> directives;
        // Keeps answers in memory and serves them again while they are fresh.
        bool caching = false;
    };

    // One request as squid logged it.
    struct LogEntry {
        int status = 0;
        std::string method;
        std::string url;
        // "-" when the request carried no (accepted) credentials.
        std::string user;
        // The request's "TrackingID" header; "-" without one.
        std::string trackingId;
        // squid's cache result, such as "TCP_MISS" or "TCP_MEM_HIT".
        std::string cacheResult;
        // The request's "Cache-Control" and "Pragma" headers, URL-encoded; "-" without one.
        std::string cacheControl;
        std::string pragma;
    };

    explicit SquidProxy(Options options) : mOptions(std::move(options)) { start(); }
    ~SquidProxy() { stop(); }
    SquidProxy(const SquidProxy&) = delete;
    SquidProxy& operator=(const SquidProxy&) = delete;

    uint16_t port() const { return mPort; }
    // The proxy's address as a client names it.
    std::string address() const { return "http://127.0.0.1:" + std::to_string(mPort); }
    int pid() const { return mChild ? mChild->id() : 0; }

    // The access log's entries once at least `count` are there; throws when they do not come
    // within the bound (squid writes its log through a buffer it flushes often, not at once).
    std::vector<LogEntry> accessLog(size_t count = 0,
                                    std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        for (;;) {
            std::vector<LogEntry> entries = readAccessLog();
            if (entries.size() >= count) return entries;
            if (std::chrono::steady_clock::now() > deadline) {
                throw std::runtime_error("squid logged " + std::to_string(entries.size()) + " of " +
                                         std::to_string(count) + " requests");
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    std::string cacheLog() const { return testing_support::fileContent(mFolder / "cache.log"); }
    const std::string& folder() const { return mFolder.path(); }

    // Stops squid and waits for it. Its orderly shutdown takes two seconds whatever
    // shutdown_lifetime says, so it is killed: its log is unbuffered, its helpers end when
    // their input closes, and the shared-memory segments it leaves (named after this
    // instance's service name) are removed here.
    void stop() {
        if (mChild) {
            platform::ProcessExit ignored;
            mChild->signal(SIGKILL);
            mChild->wait(std::chrono::seconds(10), ignored);
            mChild.reset();
        }
        removeSharedMemory();
    }

private:
    std::vector<LogEntry> readAccessLog() const {
        std::vector<LogEntry> entries;
        std::istringstream lines(testing_support::fileContent(mFolder / "access.log"));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            LogEntry entry;
            // A connection that sent no request (the start-up probe) is logged with status 0.
            if (fields >> entry.status >> entry.method >> entry.url >> entry.user >> entry.trackingId >>
                    entry.cacheResult >> entry.cacheControl >> entry.pragma &&
                entry.status != 0) {
                entries.push_back(entry);
            }
        }
        return entries;
    }

    // An htpasswd line per user, the password hashed by the openssl command line (APR1 MD5,
    // which basic_ncsa_auth reads), given on its standard input.
    std::string passwordFile() const {
        std::string lines;
        const std::string input = mFolder / "password-input";
        for (const auto& [user, password] : mOptions.basicUsers) {
            mFolder.write("password-input", password + "\n");
            platform::ProcessOptions options;
            options.arguments = {"openssl", "passwd", "-apr1", "-stdin"};
            options.input = platform::StreamTarget::file(input);
            options.output = platform::StreamTarget::pipe();
            platform::ProcessRun run;
            const std::error_code error = platform::Process::run(options, run, std::chrono::seconds(10));
            std::filesystem::remove(input);
            const std::string hash = run.output.substr(0, run.output.find('\n'));
            if (error || !run.exit.succeeded() || hash.empty()) throw std::runtime_error("openssl passwd failed");
            lines += user + ":" + hash + "\n";
        }
        return mFolder.write("passwd", lines);
    }

    std::string configuration(uint16_t port, const std::string& passwords) const {
        const std::string folder = mFolder.path();
        std::ostringstream conf;
        conf << "http_port 127.0.0.1:" << port << "\n"
             << "pid_filename none\n"
             << "cache_log " << folder << "/cache.log\n"
             << "logformat corlith %>Hs %rm %ru %un %{TrackingID}>h %Ss %{Cache-Control}>h %{Pragma}>h\n"
             << "access_log stdio:" << folder << "/access.log corlith\n"
             << "buffered_logs off\n"
             << "cache_store_log none\n"
             << (mOptions.caching ? "" : "cache deny all\n") << "cache_mem 4 MB\n"
             << "coredump_dir " << folder << "\n"
             << "netdb_filename none\n"
             << "pinger_enable off\n"
             << "shutdown_lifetime 0 seconds\n"
             << "visible_hostname corlith-test\n"
             << "dns_nameservers 127.0.0.1\n"
             << "icp_port 0\n"
             << "forwarded_for delete\n"
             << "via off\n";
        if (::geteuid() == 0) conf << "cache_effective_user proxy\n";
        if (!mOptions.basicUsers.empty()) {
            conf << "auth_param basic program /usr/lib/squid/basic_ncsa_auth " << passwords << "\n"
                 << "auth_param basic realm " << mOptions.realm << "\n"
                 << "auth_param basic children 2 startup=1 idle=1\n"
                 << "auth_param basic credentialsttl 1 second\n";
        }
        for (const std::string& directive : mOptions.directives) conf << directive << "\n";
        for (size_t i = 0; i < mOptions.openPaths.size(); ++i) {
            conf << "acl open_path_" << i << " urlpath_regex " << mOptions.openPaths[i] << "\n"
                 << "http_access allow open_path_" << i << "\n";
        }
        if (mOptions.basicUsers.empty()) {
            conf << "http_access allow all\n";
        } else {
            conf << "acl authenticated proxy_auth REQUIRED\n"
                 << "http_access allow authenticated\n"
                 << "http_access deny all\n";
        }
        return conf.str();
    }

    // Run as root, squid works as "proxy": the folder and its files become that user's.
    void handOverFolder() const {
        if (::geteuid() != 0) return;
        const struct passwd* proxy = ::getpwnam("proxy");
        if (!proxy) throw std::runtime_error("squid needs the user \"proxy\" when run as root");
        if (::chown(mFolder.path().c_str(), proxy->pw_uid, proxy->pw_gid) != 0) {
            throw std::runtime_error("cannot hand the squid folder over");
        }
        for (const auto& entry : std::filesystem::directory_iterator(mFolder.path())) {
            if (::chown(entry.path().c_str(), proxy->pw_uid, proxy->pw_gid) != 0) {
                throw std::runtime_error("cannot hand " + entry.path().string() + " over");
            }
        }
    }

    void removeSharedMemory() const {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator("/dev/shm", error)) {
            if (entry.path().filename().string().rfind(mServiceName + "-", 0) == 0) {
                std::filesystem::remove(entry.path(), error);
            }
        }
    }

    void start() {
        if (mFolder.path().empty()) throw std::runtime_error("no temporary folder for squid");
        const std::string passwords = mOptions.basicUsers.empty() ? std::string() : passwordFile();
        for (int attempt = 0; attempt < 5; ++attempt) {
            mPort = freeLoopbackPort();
            const std::string conf = mFolder.write("squid.conf", configuration(mPort, passwords));
            std::filesystem::remove(mFolder / "cache.log");
            std::filesystem::remove(mFolder / "access.log");
            handOverFolder();
            // A service name of its own keeps its shared memory apart from other instances'.
            mServiceName = "corlith" + std::to_string(::getpid()) + "x" + std::to_string(mPort);
            platform::ProcessOptions options;
            options.arguments = {"squid", "-N", "-n", mServiceName, "-f", conf};
            options.output = platform::StreamTarget::file(mFolder / "stdout.log");
            options.error = platform::StreamTarget::file(mFolder / "stderr.log");
            if (const std::error_code error = startServer(options, mChild)) {
                throw std::runtime_error("squid could not be started: " + error.message());
            }
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (std::chrono::steady_clock::now() < deadline) {
                platform::ProcessExit ended;
                if (!mChild->wait(std::chrono::milliseconds(0), ended)) break;
                if (listensOn(mChild->id(), mPort)) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            stop();
            const std::string log = cacheLog() + testing_support::fileContent(mFolder / "stderr.log");
            if (log.find("Address already in use") == std::string::npos) {
                throw std::runtime_error("squid did not start: " + log);
            }
        }
        throw std::runtime_error("squid found no free port");
    }

    // Run as root, below /tmp: a test home's temporary folder lies inside folders only root
    // may enter.
    static std::filesystem::path folderBase() {
        return ::geteuid() == 0 ? std::filesystem::path("/tmp") : std::filesystem::temp_directory_path();
    }

    Options mOptions;
    testing_support::TestFolder mFolder{folderBase()};
    uint16_t mPort = 0;
    std::string mServiceName;
    std::unique_ptr<platform::Process> mChild;
};

}  // namespace testsupport
