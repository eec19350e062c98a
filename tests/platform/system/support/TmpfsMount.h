#pragma once

// A tmpfs mounted on a folder with the given options ("size=4m", "nr_inodes=3") for as long
// as the object lives, so a test meets a volume that really runs out of space or inodes.
// Mounting needs privileges a machine may not grant: mounted() says whether it was given, and
// failure() what the mount said when it was not.

#include <string>
#include <utility>
#include <vector>

#include "platform/system/Process.h"

namespace testing_support {

class TmpfsMount {
public:
    TmpfsMount(std::string mountPoint, const std::string& options) : mMountPoint(std::move(mountPoint)) {
        mMounted = run({"mount", "-t", "tmpfs", "-o", options, "tmpfs", mMountPoint}, &mFailure);
    }
    ~TmpfsMount() {
        if (mMounted && !run({"umount", mMountPoint})) run({"umount", "-l", mMountPoint});
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool mounted() const { return mMounted; }
    const std::string& failure() const { return mFailure; }

private:
    static bool run(std::vector<std::string> arguments, std::string* failure = nullptr) {
        platform::ProcessOptions options;
        options.arguments = std::move(arguments);
        options.error = platform::StreamTarget::pipe();
        platform::ProcessRun run;
        if (const std::error_code error = platform::Process::run(options, run)) {
            if (failure) *failure = "mount could not be started: " + error.message();
            return false;
        }
        if (!run.exit.succeeded() && failure) *failure = run.errorOutput;
        return run.exit.succeeded();
    }

    std::string mMountPoint;
    bool mMounted = false;
    std::string mFailure;
};

}  // namespace testing_support
