#pragma once

// A tmpfs mounted on a folder with the given options ("size=4m", "nr_inodes=3") for as long
// as the object lives, so a test meets a volume that really runs out of space or inodes; or a
// file system of another kind that needs no device ("ramfs", which keeps file times as the
// kernel's coarse clock stamped them).
//
// Only a process without the right to mount is a reason for a test to skip (skipReason(),
// which says which right is missing); any other failure to mount (a bad option, a missing
// mount point or command) is the test's failure (failure(), with the command and its words).

#include <string>
#include <utility>
#include <vector>

#include "platform/system/Process.h"
#include "tests/platform/system/support/MountPrivilege.h"

namespace testing_support {

class TmpfsMount {
public:
    TmpfsMount(std::string mountPoint, const std::string& options, const std::string& type = "tmpfs")
        : mMountPoint(std::move(mountPoint)) {
        mSkipReason = missingMountPrivilege();
        if (!mSkipReason.empty()) return;
        const std::vector<std::string> mount = {"mount", "-t", type, "-o", options, type, mMountPoint};
        std::string words;
        if (run(mount, words)) {
            mMounted = true;
        } else if (mountRefusedForPrivilege(words)) {
            mSkipReason = "the kernel refused this process the right to mount a " + type + ": " + words;
        } else {
            mFailure = "mount -t " + type + " -o " + options + " " + type + " " + mMountPoint + " failed: " + words;
        }
    }
    ~TmpfsMount() {
        std::string ignored;
        if (mMounted && !run({"umount", mMountPoint}, ignored)) run({"umount", "-l", mMountPoint}, ignored);
    }
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool mounted() const { return mMounted; }
    const std::string& skipReason() const { return mSkipReason; }
    const std::string& failure() const { return mFailure; }

private:
    static bool run(std::vector<std::string> arguments, std::string& words) {
        platform::ProcessOptions options;
        options.arguments = std::move(arguments);
        options.error = platform::StreamTarget::pipe();
        platform::ProcessRun run;
        if (const std::error_code error = platform::Process::run(options, run)) {
            words = "the command could not be started: " + error.message();
            return false;
        }
        words = run.errorOutput + " (status " + std::to_string(run.exit.status) + ")";
        return run.exit.succeeded();
    }

    std::string mMountPoint;
    bool mMounted = false;
    std::string mSkipReason;
    std::string mFailure;
};

}  // namespace testing_support
