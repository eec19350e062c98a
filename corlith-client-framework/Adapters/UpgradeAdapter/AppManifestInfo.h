#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Adapters/UpgradeAdapter/ManifestComponent.h"
#include "Core/Guid.h"

// The upgrade service's manifest as the installer keeps it. A plain value: every
// default-constructed record gets a fresh id, copies keep theirs, so the id tells whether
// two records describe the same answer.
struct AppManifestInfo {
    // The channel that was asked for, in the caller's letter case; set by the adapter when a
    // body was read, never from the document.
    std::string channel;
    std::string releaseName;
    // URL of the application archive.
    std::string packageLocation;
    std::string version;
    // Hexadecimal SHA-256 of the archive.
    std::string checksum;
    // The model the archive is built for.
    std::string model;
    std::vector<ManifestComponent> components;
    bool urgent = false;
    uint64_t compatibilityVersion = 0;
    // When to ask again, in milliseconds; 0 when the service did not say.
    int64_t checkBackIn = 0;
    bool forcedInstall = false;
    corlith::guid id = corlith::guid::generateGuid();
};
