#pragma once

#include "app/WindowBackground.h"

// What the already-installed view asks of the coordinator. Main thread.
class AlreadyInstalledViewControllerDelegate {
public:
    virtual ~AlreadyInstalledViewControllerDelegate() = default;
    // Opens the installed client (or closes, with /skipClientLaunch).
    virtual void launchHalvo() = 0;
    virtual void updateBackground(WindowBackground background) = 0;
};
