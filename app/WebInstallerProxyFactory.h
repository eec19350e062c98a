#pragma once

#include <memory>

#include "app/WebInstallerProxyDelegate.h"

// The engine bridge of this build. Main thread, once, when the application has launched.
// Null when the bridge cannot be built; an exit has then been scheduled.
std::shared_ptr<WebInstallerProxyDelegate> makeWebInstallerProxy();
