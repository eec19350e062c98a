#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "products/web-installer/Engine/InstallContext.h"
#include "products/web-installer/Engine/TelemetryResultCodes.h"

namespace corlith {
class Result;
}

namespace webinstaller {

// When reported results leave the process.
enum class TelemetrySendMode : int32_t {
    Immediate = 0,  // each result is sent as it is reported
    OnFlush = 1,    // each result replaces the cached one; flush() sends the last
};

// The installer's reporter to the metrics service. The front end owns it for the life of
// the process and sets the flags before the engine starts; the engine reports results and
// facts from its threads, one at a time. Every operation may be called from any thread.
// Requests go out through the core framework's network manager; the operations that send
// throw corlith::expired_reference_exception when the core framework or its network manager
// no longer exists.
class IWebInstallerTelemetry {
public:
    virtual ~IWebInstallerTelemetry() = default;

    // Starts the region lookup whose country later results report.
    virtual void init() = 0;
    // Replaces the meeting data's query parameters.
    virtual void setQueryParams(const std::map<std::string, std::string>& params) = 0;
    virtual void setGuestJoin(bool guestJoin) = 0;
    virtual void setSilentInstallation(bool silent) = 0;
    virtual void setCaller(const std::string& caller) = 0;
    virtual void setRequestedInstallMode(const std::string& mode) = 0;
    // The version of the client being installed (the upgrade manifest's).
    virtual void setAppBundleVersion(const std::string& version) = 0;
    // A value outside the enumeration keeps results and never sends them.
    virtual void setSendMode(TelemetrySendMode mode) = 0;

    // Records an outcome whose error code is a TelemetryResultCodes value; sends it at once
    // in Immediate mode, otherwise keeps it for flush().
    virtual void sendResult(const corlith::Result& result, int errorCode, int httpStatusCode) = 0;
    // Merges the facts: present fields replace stored ones, absent fields change nothing.
    virtual void updateContext(const InstallContext& context) = 0;
    // In OnFlush mode sends the last result (success when none was reported); `done` then
    // comes once with whether the metrics service took it, on a network thread, or at once
    // with false when nothing could be sent. Only the first flush sends: a later one calls
    // `done(false)` at once. In any other mode nothing happens and `done` is never called,
    // so a caller must not wait for it.
    virtual void flush(const std::function<void(bool)>& done) = 0;
    // The code of the result flush() sends, or sent: the last one reported, success when
    // none was.
    virtual TelemetryResultCodes heldResultCode() const = 0;
    // Sends one result event, and the call-analyzer events when the meeting data carries a
    // correlation id. `done` (may be empty) is told about the result event only, once.
    virtual void doSendResult(const TelemetryResultCodes& code, const std::string& message, const int& errorCode,
                              int httpStatusCode, const InstallContext& context,
                              const std::function<void(bool)>& done) = 0;
};

}  // namespace webinstaller
