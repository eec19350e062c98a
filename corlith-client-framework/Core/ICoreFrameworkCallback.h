#pragma once

#include "Core/NetworkEvent.h"

// An observer of the core framework's events, registered through ICoreFramework. Events
// arrive on the framework's threads; an observer must not block them. The installer's core
// framework ignores registrations, so in the installer no observer ever hears anything.
class ICoreFrameworkCallback {
public:
    virtual ~ICoreFrameworkCallback() = default;

    // The framework's configuration has been read (true) or could not be (false).
    virtual void onConfigReady(bool success) = 0;
    virtual void onNetworkStatusChanged(NetworkEvent event) = 0;
};
