#pragma once

// A disk image really mounted: the image file (already of the size wanted) is formatted as
// ext4 and mounted read-only through a loop device, and unmounted when the object goes.
// Mounting needs privileges a machine may not grant; a test skips when mounted() is false.

#include <string>
#include <utility>

#include "platform/MeasuredRun.h"

namespace testing_support {

class LoopMount {
public:
    LoopMount(const std::string& image, std::string mountPoint) : mMountPoint(std::move(mountPoint)) {
        mMounted = platform::runProgram({"mkfs.ext4", "-q", "-F", image}).exitStatus == 0 &&
                   platform::runProgram({"mount", "-o", "loop,ro", image, mMountPoint}).exitStatus == 0;
    }
    ~LoopMount() {
        if (mMounted) platform::runProgram({"umount", mMountPoint});
    }
    LoopMount(const LoopMount&) = delete;
    LoopMount& operator=(const LoopMount&) = delete;

    bool mounted() const { return mMounted; }

private:
    std::string mMountPoint;
    bool mMounted = false;
};

}  // namespace testing_support
