/*
 * Pins down a services factory that supplies nothing: the media engine and encryption service are
 * null, and both service lists are empty. Every call gets a dead core framework handle, so a
 * factory that began to use it would fail here.
 */
#include "products/web-installer/Engine/WebInstallerServicesFactory.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include "Core/ICoreFramework.h"

namespace {

// A handle whose object is gone: locking it would throw.
corlith::handle<ICoreFramework> goneCoreFramework() {
    return corlith::handle<ICoreFramework>(std::weak_ptr<ICoreFramework>());
}

TEST(WebInstallerServicesFactoryTest, CreatesNothingAndNeverReachesForTheCoreFramework) {
    auto factory = std::make_shared<WebInstallerServicesFactory>();
    EXPECT_EQ(factory->createMediaEngine(goneCoreFramework()), nullptr);
    EXPECT_TRUE(factory->createPreLoginServices(goneCoreFramework()).empty());
    EXPECT_EQ(factory->createEncryptionService(goneCoreFramework()), nullptr);
    EXPECT_NO_THROW(factory->releaseServices());

    int calls = 0;
    std::thread::id caller;
    // The callback runs once, before createServices returns and on the same thread, which is why
    // it may capture locals by reference.
    factory->createServices(goneCoreFramework(), [&](IServicesFactory::ServiceList services) {
        ++calls;
        caller = std::this_thread::get_id();
        EXPECT_TRUE(services.empty());
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(caller, std::this_thread::get_id());
}

TEST(WebInstallerServicesFactoryTest, AnEmptyServicesCallbackIsTheCallersError) {
    WebInstallerServicesFactory factory;
    // The null becomes an empty std::function, and invoking that throws std::bad_function_call.
    EXPECT_THROW(factory.createServices(goneCoreFramework(), nullptr), std::bad_function_call);
}

}  // namespace
