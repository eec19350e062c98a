#pragma once

#include <cstdint>

// What went wrong, in the terms of the failure view.
enum class FailureError : int64_t {
    NoFailure = 0,           // nothing to show; the current view stays
    DownloadFailed = 1,      // the manifest or the archive could not be fetched
    NotEnoughDiskSpace = 2,  // the volume cannot hold the download
    GeneralFailure = 3,      // anything else; the web app is offered instead
};

// The failure record the engine bridge hands to the front end.
struct FailureReason {
    FailureError error = FailureError::NoFailure;
    // Whether "Try Again" is offered (the bridge always offers it).
    bool retryable = true;
};
