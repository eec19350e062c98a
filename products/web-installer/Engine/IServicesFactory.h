#pragma once

#include <functional>
#include <memory>
#include <typeindex>
#include <utility>
#include <vector>

#include "Core/Handle.h"

class ICoreFramework;
class IEncryptionService;
class IMediaEngine;
class IService;

// Where the framework gets its optional services: the client application supplies the
// factory (ICorlithClient::getServicesFactory) and the core framework asks it while it starts.
// A factory may be asked from any thread; it reaches the core framework only through the
// handles it is given, which may already have expired.
class IServicesFactory {
public:
    using ServiceList = std::vector<std::pair<std::type_index, std::shared_ptr<IService>>>;

    virtual ~IServicesFactory() = default;

    // Empty when the client has no media engine.
    virtual std::shared_ptr<IMediaEngine> createMediaEngine(const corlith::handle<ICoreFramework>& coreFramework) = 0;
    // Hands the framework services to `done`, once. Throws std::bad_function_call when `done`
    // is empty.
    virtual void createServices(corlith::handle<ICoreFramework> coreFramework,
                                std::function<void(ServiceList)> done) = 0;
    // The services usable before a user logs in.
    virtual ServiceList createPreLoginServices(corlith::handle<ICoreFramework> coreFramework) = 0;
    // Empty when the client has no encryption service.
    virtual std::shared_ptr<IEncryptionService> createEncryptionService(
        corlith::handle<ICoreFramework> coreFramework) = 0;
    // Lets go of whatever the factory made, as the framework shuts down.
    virtual void releaseServices() = 0;
};
