#pragma once

#include <cstdint>
#include <string>

#include "app/FrontEndFailureCode.h"

// Where the front end's installation utilities report their failures. Called on whichever thread the reporting utility runs; an implementation must not
// throw and must not block on the network.
class InstallerTelemetryDelegate {
public:
    virtual ~InstallerTelemetryDelegate() = default;

    virtual void sendTelemetryErrorCode(FrontEndFailureCode code, const std::string& message) = 0;
    // Records whether the system applications folder was writable: a fact of the run, not a
    // failure (a user's installation goes to ~/Applications as a matter of course).
    virtual void sendWritePermissionsCheck(bool passed) = 0;
};
