#pragma once

#include <memory>
#include <typeindex>

class IService;

// Looks up the optional services registered with the framework.
class IServicesAccessor {
public:
    virtual ~IServicesAccessor() = default;

    // The service registered under the type (for example typeid(ITelemetryService)); empty
    // when there is none, which is always the case in the installer.
    virtual std::shared_ptr<IService> getService(const std::type_index& type) = 0;
};
