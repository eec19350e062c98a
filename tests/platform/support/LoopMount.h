#pragma once

// A disk image really mounted: the image file (already of the size wanted) is formatted as
// ext4 and mounted read-only through a loop device, and unmounted when the object goes.
// Mounting needs privileges a machine may not grant; a test skips when mounted() is false.

#include <string>
#include <utility>
#include <vector>

#include "platform/testing/MeasuredRun.h"

namespace testing_support {

class LoopMount {
public:
    LoopMount(const std::string& image, std::string mountPoint) : mMountPoint(std::move(mountPoint)) {
        mMounted = succeeded({"mkfs.ext4", "-q", "-F", image}) && succeeded({"mount", "-o", "loop,ro", image, mMountPoint});
    }
    ~LoopMount() {
        if (mMounted) succeeded({"umount", mMountPoint});
    }
    LoopMount(const LoopMount&) = delete;
    LoopMount& operator=(const LoopMount&) = delete;

    bool mounted() const { return mMounted; }

private:
    static bool succeeded(const std::vector<std::string>& arguments) {
        platform::ProgramRun run;
        return !platform::runProgram(arguments, run) && run.succeeded();
    }

    std::string mMountPoint;
    bool mMounted = false;
};

}  // namespace testing_support
