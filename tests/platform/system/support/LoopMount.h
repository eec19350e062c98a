#pragma once

// A file system really mounted for a test, unmounted when the object goes: a disk image through
// a loop device. Mounting needs privileges a machine may not grant; a test
// skips when mounted() is false.

#include <string>
#include <utility>
#include <vector>

#include "platform/testing/MeasuredRun.h"

namespace testing_support {

inline bool runsToSuccess(const std::vector<std::string>& arguments) {
    platform::ProgramRun run;
    return !platform::runProgram(arguments, run) && run.succeeded();
}

// The image file (already of the size wanted) formatted as ext4, filled with a copy of
// `content` when one is given, and mounted read-only unless asked otherwise.
class LoopMount {
public:
    enum class Access { ReadOnly, Writable };

    LoopMount(const std::string& image, std::string mountPoint, const std::string& content = std::string(),
              Access access = Access::ReadOnly)
        : mMountPoint(std::move(mountPoint)) {
        std::vector<std::string> format = {"mkfs.ext4", "-q", "-F"};
        if (!content.empty()) format.insert(format.end(), {"-d", content});
        format.push_back(image);
        const std::string options = access == Access::ReadOnly ? "loop,ro" : "loop";
        mMounted = succeeded(format) && succeeded({"mount", "-o", options, image, mMountPoint});
    }
    ~LoopMount() {
        if (mMounted) succeeded({"umount", mMountPoint});
    }
    LoopMount(const LoopMount&) = delete;
    LoopMount& operator=(const LoopMount&) = delete;

    bool mounted() const { return mMounted; }

private:
    static bool succeeded(const std::vector<std::string>& arguments) { return runsToSuccess(arguments); }

    std::string mMountPoint;
    bool mMounted = false;
};

}  // namespace testing_support
