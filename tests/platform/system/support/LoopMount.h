#pragma once

// A disk image really mounted: the image file (already of the size wanted) is formatted as
// ext4 (with `formatOptions` added to mkfs.ext4's, such as {"-I", "128"} for inodes that keep
// whole seconds only), filled with a copy of `content` when one is given, and mounted through
// a loop device (read-only unless asked otherwise), and unmounted when the object goes.
//
// Only a machine that has no loop devices, or that does not let this user mount, is a reason
// for a test to skip (skipReason()); any other step that fails (an image too small for its
// content, a missing tool) is the test's failure (failure(), with the command and its words).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "platform/system/Process.h"
#include "tests/platform/system/support/MountPrivilege.h"

namespace testing_support {

class LoopMount {
public:
    enum class Access { ReadOnly, Writable };

    LoopMount(const std::string& image, std::string mountPoint, const std::string& content = std::string(),
              Access access = Access::ReadOnly, const std::vector<std::string>& formatOptions = {})
        : mMountPoint(std::move(mountPoint)) {
        if (!std::filesystem::exists("/dev/loop-control")) {
            mSkipReason = "this machine has no loop devices (/dev/loop-control is missing)";
            return;
        }
        mSkipReason = missingMountPrivilege();
        if (!mSkipReason.empty()) return;
        std::vector<std::string> format = {"mkfs.ext4", "-q", "-F"};
        format.insert(format.end(), formatOptions.begin(), formatOptions.end());
        if (!content.empty()) format.insert(format.end(), {"-d", content});
        format.push_back(image);
        platform::ProcessRun run;
        if (!ran(format, run)) {
            mFailure = describe(format, run);
            return;
        }
        const std::vector<std::string> mount = {"mount", "-o", access == Access::ReadOnly ? "loop,ro" : "loop", image,
                                                mMountPoint};
        if (!ran(mount, run)) {
            if (mountRefusedForPrivilege(run.errorOutput)) {
                mSkipReason = "this machine does not let this user mount a disk image: " + run.errorOutput;
            } else {
                mFailure = describe(mount, run);
            }
            return;
        }
        mMounted = true;
    }
    ~LoopMount() {
        platform::ProcessRun run;
        if (mMounted) ran({"umount", mMountPoint}, run);
    }
    LoopMount(const LoopMount&) = delete;
    LoopMount& operator=(const LoopMount&) = delete;

    bool mounted() const { return mMounted; }
    const std::string& skipReason() const { return mSkipReason; }
    const std::string& failure() const { return mFailure; }

    // The size of an image that holds a copy of `tree`: every file and folder rounded up to
    // whole 4 KiB blocks, plus a quarter and 16 MiB for what ext4 keeps for itself (inode
    // tables, journal, reserved blocks). 0 when the tree cannot be read.
    static uintmax_t imageBytesFor(const std::string& tree) {
        constexpr uintmax_t block = 4096;
        uintmax_t bytes = 0;
        std::error_code error;
        for (std::filesystem::recursive_directory_iterator it(tree, error), end; !error && it != end;
             it.increment(error)) {
            std::error_code ignored;
            const uintmax_t size = it->is_regular_file(ignored) ? it->file_size(ignored) : 0;
            bytes += block + (size + block - 1) / block * block;
        }
        if (error || bytes == 0) return 0;
        return bytes + bytes / 4 + 16 * 1024 * 1024;
    }

private:
    static bool ran(const std::vector<std::string>& arguments, platform::ProcessRun& run) {
        platform::ProcessOptions options;
        options.arguments = arguments;
        options.output = platform::StreamTarget::pipe();
        options.error = platform::StreamTarget::pipe();
        run = platform::ProcessRun();
        return !platform::Process::run(options, run, std::chrono::minutes(5)) && run.exit.succeeded();
    }

    static std::string describe(const std::vector<std::string>& arguments, const platform::ProcessRun& run) {
        return arguments.front() + " failed (status " + std::to_string(run.exit.status) + "): " + run.output +
               run.errorOutput;
    }

    std::string mMountPoint;
    bool mMounted = false;
    std::string mSkipReason;
    std::string mFailure;
};

}  // namespace testing_support
