#pragma once

#include <cstdint>

// The kind of package a download fetches. The adapter treats every value other than
// Upgrade as MinimalInstaller.
enum class ComponentType : int32_t {
    Upgrade = 0,           // the application archive ("software upgrade")
    MinimalInstaller = 1,  // the minimal installer ("stub installer")
};
