#pragma once

#include "app/WindowBackground.h"

// What the failure view asks of the coordinator. Main thread.
class FailureViewControllerDelegate {
public:
    virtual ~FailureViewControllerDelegate() = default;
    // "Try Again": a fresh download view, then the engine's retry.
    virtual void retryAfterFailure() = 0;
    // "Close" or the web-app link: the installer closes after a short delay.
    virtual void closeInstaller() = 0;
    virtual void updateBackground(WindowBackground background) = 0;
};
