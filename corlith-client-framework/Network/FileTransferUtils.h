#pragma once

#include <cstdint>

// Helpers shared by the transfer code.
class FileTransferUtils {
public:
    FileTransferUtils() = delete;

    // The percentage to report after a step that moved `moved` bytes on top of `done`, out of
    // `total`: truncated, at most 99 (completion is told by the finished flag, never by 100),
    // and 1 when the total is unknown (0).
    static int32_t calculateProgressPercent(uint64_t done, uint64_t moved, uint64_t total);
};
