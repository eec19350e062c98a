/*
 * Works out whole-number transfer progress: 50 bytes done plus 25 moved, of 200, give 37.
 */
#include "Network/FileTransferUtils.h"

int32_t FileTransferUtils::calculateProgressPercent(uint64_t done, uint64_t moved, uint64_t total) {
    if (total == 0) return 1;
    const uint64_t percent = ((done + moved) * 100) / total;
    return percent < 99 ? static_cast<int32_t>(percent) : 99;
}
