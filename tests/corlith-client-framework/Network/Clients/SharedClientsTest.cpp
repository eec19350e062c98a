// Kept clients and pooled connections against every setting that makes two clients different:
// real nginx over TLS on 127.0.0.1, squid asking for Basic credentials in front of it, and the
// trusted authorities setting in the test home. After each change the next request of every
// kind meets the new setting, on a kept-alive connection and on a full handshake alike.

#include "Network/Clients/SharedClients.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Certificates/CertificateInfo.h"
#include "HttpTransport/HttpClientConfig.h"
#include "Network/Proxies/ProxyManager.h"
#include "Network/RequestManager/HttpRequestManager.h"
#include "Network/Requests/DataTransferRequest.h"
#include "Network/Requests/RawHttpRequest.h"
#include "Network/Requests/RestRequest.h"
#include "Network/Tasks/OutstandingRequests.h"
#include "tests/platform/system/support/MainBundle.h"
#include "tests/platform/system/support/MountPrivilege.h"
#include "tests/platform/system/support/TestEnvironment.h"
#include "tests/support/Inbox.h"
#include "tests/support/LoopbackPki.h"
#include "tests/support/NginxServer.h"
#include "tests/support/RequestManagerTestBed.h"
#include "tests/support/SquidProxy.h"
#include "tests/support/WaitUntil.h"

namespace {

using testsupport::NginxServer;
using testsupport::SquidProxy;

// The kinds of request that may ride a kept client, and one beside them that never does.
enum class Kind { PinnedRest, Rest, PinnedDownload, Download, Raw };

const char* nameOf(Kind kind) {
    switch (kind) {
        case Kind::PinnedRest: return "pinned REST";
        case Kind::Rest: return "REST";
        case Kind::PinnedDownload: return "pinned download";
        case Kind::Download: return "download";
        case Kind::Raw: return "raw";
    }
    return "?";
}

NginxServer::Options serving(bool keepAlive) {
    NginxServer::Options options;
    options.tls = testsupport::loopbackServerTls();
    options.add(testsupport::answerRoute("= /ok", 200, "application/json", R"({"ok":true})"));
    if (!keepAlive) {
        // Every request opens a connection and shakes hands in full: no session to resume.
        options.serverDirectives = {"keepalive_timeout 0;", "ssl_session_tickets off;", "ssl_session_cache off;"};
    }
    return options;
}

void writeWhole(const std::string& path, const std::string& content) {
    // A new file under the name, as an installer of certificates would put it there.
    const std::string next = path + ".next";
    std::ofstream(next, std::ios::binary | std::ios::trunc) << content;
    std::filesystem::rename(next, path);
}

std::string readWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes over the file's own bytes, keeping its inode, as an editor that saves in place does.
void writeInPlace(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// A file bind-mounted over another in this process's mount namespace, undone when it goes.
class BindMount {
public:
    BindMount(const std::string& from, const std::string& onto) {
        if (::mount(from.c_str(), onto.c_str(), nullptr, MS_BIND, nullptr) == 0) {
            mOnto = onto;
        } else {
            const int error = errno;
            ADD_FAILURE() << "bind mount over " << onto << ": " << std::strerror(error) << " "
                          << testing_support::missingMountPrivilege();
        }
    }
    BindMount(const BindMount&) = delete;
    BindMount& operator=(const BindMount&) = delete;
    ~BindMount() {
        if (!mOnto.empty()) ::umount2(mOnto.c_str(), MNT_DETACH);
    }

private:
    std::string mOnto;
};

class SharedClientsTest : public ::testing::Test {
protected:
    SharedClientsTest() : mAnchors(mFolder / "anchors.pem") {
        testing_certs::CertificateFactory& factory = testing_certs::TestPki::instance().factory();
        mUnrelatedRoot = factory
                             .make("unrelated-root", {"/CN=Corlith Unrelated Root", testing_certs::KeyType::ec(), "",
                                                      testing_certs::kCaExtensions})
                             .pem;
    }

    static SquidProxy::Options squidOptions() {
        SquidProxy::Options options;
        options.basicUsers = {{"alice", "secret"}, {"bob", "other"}};
        return options;
    }

    void answerProxy(const std::string& address) {
        mBed.client->setSystemProxyLookup(
            [address](const std::string&) { return testsupport::FakeCorlithClient::proxyAnswer({address}); });
        mBed.proxyManager->clearSystemProxyCache();
    }
    void holdCredentials(const std::string& user, const std::string& password) {
        holdCredentialsFor(mSquid.address(), user, password);
    }
    void holdCredentialsFor(const std::string& proxy, const std::string& user, const std::string& password) {
        mBed.proxyManager->setProxyCredentials(proxy, {user, corlith::encrypted_corlith_string(password)}, false,
                                               corlith::source::location::current(__FILE__, __LINE__, "hold"));
    }
    // The settings every row starts from: the test root trusted through a file of the
    // setting, no proxy, squid's credentials those of alice and the refusing proxy's bob's.
    void baseline() {
        writeWhole(mAnchors, readWhole(testsupport::testRootFile()));
        mBed.trustFile(mAnchors);
        answerProxy("");
        holdCredentials("alice", "secret");
        holdCredentialsFor(mRefusing.address(), "bob", "other");
    }

    // Sends a request of the kind for /ok on the server and tells whether it succeeded.
    bool succeeds(Kind kind, const NginxServer& server) {
        switch (kind) {
            case Kind::PinnedRest:
            case Kind::Rest: {
                network::RestRequest request(network::HttpMethod::Get, server.origin(), "/ok", web::json::value(), {},
                                             {});
                request.verifySSLCertificatePinning = kind == Kind::PinnedRest;
                return !mBed.send(request).errorHappened();
            }
            case Kind::PinnedDownload:
            case Kind::Download: {
                network::DataTransferRequest request(server.origin() + "/ok",
                                                     network::DataTransferRequest::DataFilter(),
                                                     network::DataTransferTelemetry(), std::chrono::seconds(30));
                request.token = network::RequestToken::None;
                request.checkCertificateChain = kind == Kind::PinnedDownload;
                testsupport::Inbox<corlith::Result> finals;
                mBed.manager->downloadContentToMemory(
                    request,
                    [&finals](int, network::FinishedFlag finished, const std::vector<uint8_t>&, const std::string&,
                              const corlith::Result& result) {
                        if (finished.get()) finals.put(result);
                    },
                    corlith::source::location::current(__FILE__, __LINE__, "download"));
                EXPECT_TRUE(finals.waitFor(1));
                EXPECT_TRUE(testsupport::waitUntil(
                    [&] { return mBed.manager->services().outstanding->outstandingRequestCount() == 0; }));
                return !finals.values().empty() && static_cast<bool>(finals.values().front());
            }
            case Kind::Raw: {
                network::RawHttpRequest request;
                request.uri = server.origin() + "/ok";
                testsupport::Inbox<int> statuses;
                testsupport::Inbox<bool> ends;
                mBed.manager->rawHttpRequest(
                    request,
                    [&statuses](int status, uint64_t, const network::RawHeaders&, std::vector<std::string>) {
                        statuses.put(status);
                    },
                    [&ends](int, network::FinishedFlag finished, const std::vector<uint8_t>&) {
                        if (finished.get()) ends.put(true);
                    },
                    corlith::source::location::current(__FILE__, __LINE__, "raw"));
                EXPECT_TRUE(ends.waitFor(1));
                EXPECT_TRUE(testsupport::waitUntil(
                    [&] { return mBed.manager->services().outstanding->outstandingRequestCount() == 0; }));
                return !statuses.values().empty() && statuses.values().front() == 200;
            }
        }
        return false;
    }

    testsupport::RequestManagerTestBed mBed;
    testing_support::TestFolder mFolder;
    const std::string mAnchors;
    std::string mUnrelatedRoot;
    SquidProxy mSquid{squidOptions()};
    // Squid refusing every request: a request that meets it fails.
    SquidProxy mRefusing{[] {
        SquidProxy::Options options;
        options.directives = {"http_access deny all"};
        return options;
    }()};
    NginxServer mKeepsConnections{serving(true)};
    NginxServer mHandshakesInFull{serving(false)};
};

// Each row starts from the baseline, where every request goes through; after the change the
// next request must fail, which it does only where it met the new setting: a client or a
// connection made under the old one would still go through. Back at the baseline it goes
// through again.
TEST_F(SharedClientsTest, TheNextRequestMeetsEveryChangeThatMakesAClientDifferent) {
    struct Row {
        const char* name;
        std::function<void()> before;
        std::function<void()> change;
    };
    const std::function<void()> direct = [] {};
    const std::function<void()> throughSquid = [&] { answerProxy(mSquid.address()); };
    const Row rows[] = {
        {"the trusted authorities setting removed", direct, [&] { mBed.trustFile(""); }},
        {"the trusted authorities file replaced by an unrelated root", direct,
         [&] { writeWhole(mAnchors, mUnrelatedRoot); }},
        {"the proxy address: direct, then a proxy that refuses", direct, [&] { answerProxy(mRefusing.address()); }},
        {"the proxy address: one proxy, then another that refuses", throughSquid,
         [&] { answerProxy(mRefusing.address()); }},
        // The same user and password held for both: only the address tells them apart.
        {"the proxy address alone: one proxy, then another with the same credentials", throughSquid,
         [&] {
             holdCredentialsFor(mRefusing.address(), "alice", "secret");
             answerProxy(mRefusing.address());
         }},
        {"the proxy user", throughSquid, [&] { holdCredentials("mallory", "secret"); }},
        {"the proxy password", throughSquid, [&] { holdCredentials("alice", "wrong"); }},
    };
    const Kind kinds[] = {Kind::PinnedRest, Kind::Rest, Kind::PinnedDownload, Kind::Download, Kind::Raw};
    struct Column {
        const char* name;
        const NginxServer& server;
    };
    const Column columns[] = {{"kept-alive connection", mKeepsConnections}, {"full handshake", mHandshakesInFull}};
    for (const Column& column : columns) {
        for (const Row& row : rows) {
            for (Kind kind : kinds) {
                SCOPED_TRACE(std::string(column.name) + ", " + row.name + ", " + nameOf(kind));
                baseline();
                row.before();
                ASSERT_TRUE(succeeds(kind, column.server)) << "before the change";
                ASSERT_TRUE(succeeds(kind, column.server)) << "again before the change";
                row.change();
                EXPECT_FALSE(succeeds(kind, column.server)) << "rode a client or connection of the old setting";
                baseline();
                row.before();
                EXPECT_TRUE(succeeds(kind, column.server)) << "back at the first setting";
            }
        }
    }
}

// However the settings file comes to name another setting, the next request of the running
// manager meets what its path names now. Each row lays its files out in a folder of its own,
// named by XDG_CONFIG_HOME, trusting the test root through the user's defaults (or the bundle's
// information list); its change makes the path name a setting that trusts an unrelated root in
// its place, so the next request must fail. Both settings are of one size, so only the identity
// of what the path names tells them apart.
TEST_F(SharedClientsTest, TheNextRequestMeetsTheSettingsFileHoweverItComesToSayAnotherThing) {
    writeWhole(mAnchors, readWhole(testsupport::testRootFile()));
    const std::string unknown = mFolder / "unknown.pem";
    ASSERT_EQ(unknown.size(), mAnchors.size());
    writeWhole(unknown, mUnrelatedRoot);
    const std::string identifier = testsupport::FrameworkTestHome::kBundleIdentifier;
    const std::string name = identifier + ".plist";
    auto trustingIn = [](const std::string& file) {
        return "<key>" + std::string(network::HttpRequestManager::kExtraTrustedCAFileSettingKey) + "</key><string>" +
               file + "</string>";
    };
    const std::string trusting = testing_support::propertyList(trustingIn(mAnchors));
    const std::string withdrawn = testing_support::propertyList(trustingIn(unknown));
    const std::string infoList = mBed.home().folder() / "Installer.app/Contents/Info.plist";
    auto infoListWith = [&](const std::string& entries) {
        writeInPlace(infoList, testing_support::propertyList("<key>CFBundleIdentifier</key><string>" + identifier +
                                                             "</string>" + entries));
    };

    answerProxy("");
    testing_support::ScopedEnvironment environment;
    std::unique_ptr<BindMount> mounted;
    struct Row {
        const char* name;
        // Lays the files out below the row's folder; gives the configuration folder to name.
        std::function<std::string(const testing_support::TestFolder&)> layOut;
        std::function<void(const testing_support::TestFolder&)> change;
    };
    const Row rows[] = {
        {"written in place",
         [&](const auto& at) {
             at.write("config/" + name, trusting);
             return at / "config";
         },
         [&](const auto& at) { writeInPlace(at / ("config/" + name), withdrawn); }},
        {"a folder above it renamed, another in its place",
         [&](const auto& at) {
             at.write("other/config/" + name, withdrawn);
             at.write("settings/config/" + name, trusting);
             return at / "settings/config";
         },
         [&](const auto& at) {
             std::filesystem::rename(at / "settings", at / "old");
             std::filesystem::rename(at / "other", at / "settings");
         }},
        {"a link to a folder above it re-pointed",
         [&](const auto& at) {
             at.write("a/config/" + name, trusting);
             at.write("b/config/" + name, withdrawn);
             std::filesystem::create_directory_symlink("a", at / "current");
             return at / "current/config";
         },
         [&](const auto& at) {
             std::filesystem::create_directory_symlink("b", at / "next");
             std::filesystem::rename(at / "next", at / "current");
         }},
        {"written through another hard link",
         [&](const auto& at) {
             at.makeFolder("config");
             std::filesystem::create_hard_link(at.write("elsewhere.plist", trusting), at / ("config/" + name));
             return at / "config";
         },
         [&](const auto& at) { writeInPlace(at / "elsewhere.plist", withdrawn); }},
        {"a file bind-mounted over it",
         [&](const auto& at) {
             at.write("withdrawn.plist", withdrawn);
             at.write("config/" + name, trusting);
             return at / "config";
         },
         [&](const auto& at) {
             mounted = std::make_unique<BindMount>(at / "withdrawn.plist", at / ("config/" + name));
         }},
        {"the environment naming another folder",
         [&](const auto& at) {
             at.write("other/" + name, withdrawn);
             at.write("config/" + name, trusting);
             return at / "config";
         },
         [&](const auto& at) { environment.set("XDG_CONFIG_HOME", at / "other"); }},
        // The user's defaults hold no setting: the bundle's information list gives it.
        {"the bundle's information list written in place",
         [&](const auto& at) {
             infoListWith(trustingIn(mAnchors));
             at.write("config/" + name, testing_support::propertyList(""));
             return at / "config";
         },
         [&](const auto&) { infoListWith(trustingIn(unknown)); }},
    };
    for (const Row& row : rows) {
        for (Kind kind : {Kind::PinnedRest, Kind::Download}) {
            SCOPED_TRACE(std::string(row.name) + ", " + nameOf(kind));
            testing_support::TestFolder at(mFolder.path());
            environment.set("XDG_CONFIG_HOME", row.layOut(at));
            ASSERT_TRUE(succeeds(kind, mKeepsConnections)) << "the row's first setting";
            ASSERT_TRUE(succeeds(kind, mKeepsConnections)) << "again, on the kept client";
            row.change(at);
            EXPECT_FALSE(succeeds(kind, mKeepsConnections)) << "met the setting the path no longer names";
            mounted.reset();
            infoListWith("");
        }
    }
}

// Pinning is the framework's own check, decided by configuration: pinned requests to one origin
// share connections under the per-host limit, as unpinned ones do. A request with a certificate
// callback of its own still opens a connection of its own, whose handshake its callback hears of.
TEST_F(SharedClientsTest, PinnedRequestsShareConnectionsUnderTheLimitAndAnOwnCallbackStaysAlone) {
    baseline();
    constexpr size_t kAtOnce = 100;
    testsupport::Inbox<network::RestResponse> answers;
    for (size_t i = 0; i < kAtOnce; ++i) {
        network::RestRequest request(network::HttpMethod::Get, mKeepsConnections.origin(), "/ok", web::json::value(),
                                     {}, {});
        ASSERT_TRUE(request.verifySSLCertificatePinning);
        mBed.manager->httpRestRequest(
            request, [&answers](const network::RestResponse& response) { answers.put(response); },
            corlith::source::location::current(__FILE__, __LINE__, "pinned"));
    }
    ASSERT_TRUE(answers.waitFor(kAtOnce, std::chrono::seconds(120)));
    for (const network::RestResponse& response : answers.values()) {
        ASSERT_FALSE(response.errorHappened()) << response.errorCode() << " " << response.errorText();
    }
    std::set<std::string> pinned;
    for (const auto& entry : mKeepsConnections.accessLog(kAtOnce)) {
        pinned.insert(testsupport::logField(entry, "connection"));
    }
    EXPECT_LE(pinned.size(),
              static_cast<size_t>(network::transport::http_client_config::kDefaultMaxConnectionsPerHost));

    std::atomic<int> heard{0};
    for (int i = 0; i < 2; ++i) {
        network::RawHttpRequest request;
        request.uri = mKeepsConnections.origin() + "/ok";
        request.certificateCallback = [&heard](const std::shared_ptr<network::certificate_info>&) {
            ++heard;
            return true;
        };
        testsupport::Inbox<bool> ends;
        mBed.manager->rawHttpRequest(
            request, nullptr,
            [&ends](int progress, network::FinishedFlag finished, const std::vector<uint8_t>&) {
                if (finished.get()) ends.put(progress == 100);
            },
            corlith::source::location::current(__FILE__, __LINE__, "own callback"));
        ASSERT_TRUE(ends.waitFor(1));
        EXPECT_TRUE(ends.values().front());
        ASSERT_TRUE(testsupport::waitUntil(
            [&] { return mBed.manager->services().outstanding->outstandingRequestCount() == 0; }));
    }
    EXPECT_EQ(heard.load(), 2) << "each request's own callback heard of a handshake of its own";
    const auto log = mKeepsConnections.accessLog(kAtOnce + 2);
    const std::set<std::string> own = {testsupport::logField(log[kAtOnce], "connection"),
                                       testsupport::logField(log[kAtOnce + 1], "connection")};
    EXPECT_EQ(own.size(), 2u);
    for (const std::string& connection : own) EXPECT_EQ(pinned.count(connection), 0u) << "rode a pinned connection";
}

}  // namespace
