#pragma once

#include <string>

#include "Core/Result.h"

// How a package download ended.
struct DownloadUpgradeResult {
    bool success = false;
    // The last percentage the transfer reported.
    int percent = 0;
    // The CDN tracking text that came with the transfer's final report.
    std::string trackingText;
    corlith::Result result;
};
