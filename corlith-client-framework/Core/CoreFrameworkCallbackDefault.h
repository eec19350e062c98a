#pragma once

#include "Core/ICoreFrameworkCallback.h"

// An observer that ignores every event; observers derive from it and override only what
// they care about.
class CoreFrameworkCallbackDefault : public ICoreFrameworkCallback {
public:
    void onConfigReady(bool) override {}
    void onNetworkStatusChanged(NetworkEvent) override {}
};
