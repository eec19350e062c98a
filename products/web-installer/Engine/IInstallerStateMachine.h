#pragma once

#include <functional>
#include <memory>

#include "products/web-installer/Engine/InstallerState.h"
#include "products/web-installer/Engine/TelemetryResultCodes.h"

namespace webinstaller {

class IInstallerCore;
class IWebInstallerTelemetry;

// Drives one installation through its states; the installer core does the work of each.
//
// The front end calls init and initCallbacks once, then start once; retry after a failure
// and stop when the user quits. Each of start, retry and stop returns once its body was
// launched on a thread of its own, "installer-run" for start and retry, "installer-stop"
// for stop, owned and joined by the machine (start and retry wait for the previous start
// or retry body first, stop for the previous stop body; the machine's end waits for both).
//
// Transitions are made one at a time, whatever thread asks for them: the state-change
// callback reports each exactly once, in the order made, before the new state's work
// starts. It runs outside the machine's lock, on the thread that made the transition or on
// one that made an earlier transition at the same time, so a slow callback holds up only
// the transitions behind it, and a callback may install new callbacks. Progress values
// reach the progress callback on the thread that reports them; none is passed on once the
// machine is aborting or has ended. Neither callback may call start, retry or stop
// synchronously. Once Final is reached the machine stays there.
//
// A stop that cancels a running step is reported to telemetry as 106 (installation
// cancelled) with error code 0, as the cancelled step reports it too; a retry after a failed
// archive check downloads the archive again.
class IInstallerStateMachine {
public:
    using StateChangedCallback = std::function<void(InstallerState from, InstallerState to, TelemetryResultCodes code)>;
    using ProgressCallback = std::function<void(int percent, InstallerState state)>;

    virtual ~IInstallerStateMachine() = default;

    virtual void init(std::shared_ptr<IInstallerCore> installerCore,
                      std::shared_ptr<IWebInstallerTelemetry> webInstallerTelemetry) = 0;
    // Either may be empty: transitions and values then only go to the log.
    virtual void initCallbacks(const StateChangedCallback& stateChanged, const ProgressCallback& progress) = 0;
    virtual void start() = 0;
    virtual void retry() = 0;
    virtual void stop() = 0;
};

}  // namespace webinstaller
