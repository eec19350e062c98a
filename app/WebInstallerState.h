#pragma once

#include <cstdint>

// The installer's state as the front end sees it.
enum class WebInstallerState : uint32_t {
    Inactive = 0,
    CheckPriorInstallation = 1,
    Downloading = 2,
    Installing = 3,
    Error = 4,
    Aborting = 5,
    Final = 6,
};
