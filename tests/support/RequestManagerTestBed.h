#pragma once

// A request manager as the core framework makes it: over the real task manager, proxy manager
// and network telemetry, and test doubles of the interfaces the framework draws (core
// framework, client, service catalogue, authentication manager, a recording telemetry
// service), in a FrameworkTestHome, so the manager reaches the loopback servers of the test
// PKI. The client answers every proxy lookup with no proxy, as the installer's does, unless a
// test names a proxy through it. send() runs one REST request and waits for its answer.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "Core/Guid.h"
#include "Core/ILifecycleManager.h"
#include "Core/SourceLocation.h"
#include "Core/TimerManager.h"
#include "Network/Interfaces/RestResponse.h"
#include "Network/Proxies/ProxyManager.h"
#include "Network/RequestManager/HttpRequestManager.h"
#include "Network/Requests/RestRequest.h"
#include "Network/Tasks/TaskManager.h"
#include "Network/Telemetry/HttpRequestTelemetry.h"
#include "Network/Telemetry/NetworkTelemetry.h"
#include "tests/platform/system/support/TestEnvironment.h"
#include "tests/support/FakeAuthenticationManager.h"
#include "tests/support/FakeCoreFramework.h"
#include "tests/support/FakeCorlithClient.h"
#include "tests/support/FakeMicroServices.h"
#include "tests/support/FakeSettingsProvider.h"
#include "tests/support/FrameworkTestHome.h"
#include "tests/support/Inbox.h"
#include "tests/support/RecordingTelemetryService.h"
#include "tests/support/WaitUntil.h"

namespace testsupport {

class RequestManagerTestBed {
public:
    static constexpr const char* kBundleIdentifier = FrameworkTestHome::kBundleIdentifier;

    // `withTelemetry`: false runs the request manager as the installer does: no telemetry
    // service registered and the network telemetry not started, so requests are reported
    // nowhere.
    explicit RequestManagerTestBed(bool trustTestRoot = true, bool withTelemetry = true)
        : mHome(trustTestRoot),
          core(std::make_shared<FakeCoreFramework>()),
          client(std::make_shared<FakeCorlithClient>()),
          microServices(std::make_shared<FakeMicroServices>()),
          authentication(std::make_shared<FakeAuthenticationManager>()),
          timers(std::make_shared<corlith::TimerManager>()),
          tasks(std::make_shared<network::TaskManager>("RequestManagerTestBed")),
          telemetryService(std::make_shared<RecordingTelemetryService>()),
          flags(std::make_shared<FakeSettingsProvider>()),
          lifecycle(std::make_shared<SignedOut>()) {
        core->setClient(client);
        if (withTelemetry) core->setService<ITelemetryService>(telemetryService);
        core->setSettingsProvider(flags);
        core->setLifecycleManager(lifecycle);
        const corlith::handle<ICoreFramework> coreHandle(core);
        proxyManager = std::make_shared<network::ProxyManager>(coreHandle, nullptr, tasks);
        proxyManager->init();
        networkTelemetry = std::make_shared<network::NetworkTelemetry>(coreHandle, microServices, tasks);
        if (withTelemetry) networkTelemetry->init();
        manager = std::make_shared<network::HttpRequestManager>(
            microServices, proxyManager, authentication, networkTelemetry, timers, coreHandle, true, std::string());
        // The framework's network side is up: request telemetry counts from here on.
        core->notifyNetworkStatusChanged(NetworkEvent::Ready);
    }

    // The request telemetry's counter, summed over its records; 0 when there is none.
    int64_t requestCounter(const std::string& field) const {
        int64_t sum = 0;
        for (const auto& key : telemetryService->recordKeys()) {
            if (key.first != network::HttpRequestTelemetry::kRecordName) continue;
            auto context = telemetryService->record(key.first, key.second);
            if (context && context->getNode()) sum += context->getNode()->getInteger(field).value_or(0);
        }
        return sum;
    }
    ~RequestManagerTestBed() {
        // Requests still in flight end, and the network services' tasks finish, before the
        // doubles they use go.
        if (manager) manager->shutdown();
        tasks->stop();
        std::weak_ptr<network::HttpRequestManager> weakManager = manager;
        std::weak_ptr<network::NetworkTelemetry> weakTelemetry = networkTelemetry;
        std::weak_ptr<network::ProxyManager> weakProxies = proxyManager;
        manager.reset();
        networkTelemetry.reset();
        proxyManager.reset();
        if (!waitUntil([&] { return weakManager.expired() && weakTelemetry.expired() && weakProxies.expired(); })) {
            // Something still holds them 20 s on: a reference cycle, or a task or callback that
            // never ended. Each such bed would cost the suite 20 s and hide a leak.
            const std::string alive = std::string(weakManager.expired() ? "" : " the request manager") +
                                      (weakTelemetry.expired() ? "" : " the network telemetry") +
                                      (weakProxies.expired() ? "" : " the proxy manager");
            // A benchmark, which runs no test, gets the same failure printed.
            ADD_FAILURE() << "Still alive 20 s after the test bed let go of them:" << alive;
        }
    }
    RequestManagerTestBed(const RequestManagerTestBed&) = delete;
    RequestManagerTestBed& operator=(const RequestManagerTestBed&) = delete;

    void trustFile(const std::string& path) { mHome.trustFile(path); }
    void setDefault(const std::string& key, const std::string& value) { mHome.setDefault(key, value); }
    const testing_support::TestHome& home() const { return mHome.home(); }

    // Sends the request and waits for its one answer; throws when none comes within the bound.
    network::RestResponse send(const network::RestRequest& request,
                               std::chrono::seconds bound = std::chrono::seconds(20)) {
        auto answers = std::make_shared<Inbox<network::RestResponse>>();
        manager->httpRestRequest(
            request, [answers](const network::RestResponse& response) { answers->put(response); },
            corlith::source::location::current(__FILE__, __LINE__, "send"));
        if (!answers->waitFor(1, bound)) throw std::runtime_error("the request was never answered");
        return answers->values().front();
    }

private:
    FrameworkTestHome mHome;

public:
    std::shared_ptr<FakeCoreFramework> core;
    // Answers every proxy lookup with no proxy unless a test gives it a lookup.
    std::shared_ptr<FakeCorlithClient> client;
    std::shared_ptr<FakeMicroServices> microServices;
    std::shared_ptr<FakeAuthenticationManager> authentication;
    std::shared_ptr<corlith::ITimerManager> timers;
    std::shared_ptr<network::TaskManager> tasks;
    std::shared_ptr<RecordingTelemetryService> telemetryService;
    std::shared_ptr<FakeSettingsProvider> flags;
    // The installer never signs a user in.
    struct SignedOut : ILifecycleManager {
        bool isLoggedIn() const override { return false; }
    };
    std::shared_ptr<ILifecycleManager> lifecycle;
    std::shared_ptr<network::ProxyManager> proxyManager;
    std::shared_ptr<network::NetworkTelemetry> networkTelemetry;
    std::shared_ptr<network::HttpRequestManager> manager;
};

}  // namespace testsupport
