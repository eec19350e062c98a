#pragma once

#include "products/web-installer/Engine/IServicesFactory.h"

// The installer's services factory: the installer needs none of the framework's optional
// services, so it makes none, and there is no telemetry service or other framework service
// in the installer. It never touches the core framework, so it may be used after the
// framework is gone. Holds no state; callable from any thread.
class WebInstallerServicesFactory : public IServicesFactory {
public:
    WebInstallerServicesFactory() = default;
    ~WebInstallerServicesFactory() override = default;
    WebInstallerServicesFactory(const WebInstallerServicesFactory&) = delete;
    WebInstallerServicesFactory& operator=(const WebInstallerServicesFactory&) = delete;

    std::shared_ptr<IMediaEngine> createMediaEngine(const corlith::handle<ICoreFramework>& coreFramework) override;
    // Calls `done` at once, on the caller's thread, with an empty list.
    void createServices(corlith::handle<ICoreFramework> coreFramework, std::function<void(ServiceList)> done) override;
    ServiceList createPreLoginServices(corlith::handle<ICoreFramework> coreFramework) override;
    std::shared_ptr<IEncryptionService> createEncryptionService(corlith::handle<ICoreFramework> coreFramework) override;
    void releaseServices() override;
};
