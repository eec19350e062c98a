#pragma once

#include <cstdint>

namespace webinstaller {

// The installation's time metrics. The installer core writes them while it works and the
// telemetry reads them when it reports; there is no lock, so the core must be done writing
// before a result is sent. Made zero-filled at start-up and shared by both.
struct PerformanceMetricRecord {
    // Milliseconds spent obtaining the upgrade manifest.
    int64_t getAppMetadataTime = 0;
    // Milliseconds spent downloading the minimal installer.
    int64_t downloadMsiTime = 0;
    // Milliseconds spent installing the minimal installer.
    int64_t installAppTime = 0;
    // Milliseconds spent downloading the application archive.
    int64_t downloadTime = 0;
    // Milliseconds spent extracting the archive.
    int64_t decompressTime = 0;
    // Microseconds since the Unix epoch (system clock) when the installer started.
    int64_t installerStartTime = 0;
    // Microseconds since the Unix epoch (system clock) when the client was launched.
    int64_t launchTime = 0;
};

}  // namespace webinstaller
