#pragma once

#include <cstdint>

// The outcome of one upgrade check. The numbers leave the process in telemetry: never
// change one.
enum class UpgradeCallbackErrorCode : int32_t {
    Success = 45000,                // a manifest was read and passed validation
    ModelMismatch = 45002,          // the manifest is built for another model than was asked for
    MetadataDownloadError = 45003,  // the request failed (HTTP or network), other than a paused channel
    MissingManifestData = 45004,    // the manifest lacks the package location, the version or the checksum
    NoUpdate = 45006,               // no manifest: a 204, a body without JSON, or JSON without "manifest"
    ChannelPaused = 45007,          // the service answered 404 with error code 21404001
};
