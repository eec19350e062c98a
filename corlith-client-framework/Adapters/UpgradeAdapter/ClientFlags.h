#pragma once

namespace transport {

// The "clientFlags" object of an upgrade answer.
struct ClientFlags {
    bool forcedInstall = false;
};

}  // namespace transport
