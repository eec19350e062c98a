#pragma once

// A framework service that a host's services factory creates and the core framework hands
// out by type (IServicesAccessor::getService). Callers cast to the interface they asked
// for.
class IService {
public:
    virtual ~IService() = default;
};
