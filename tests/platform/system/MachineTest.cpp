/*
 * Checks what Machine reports, first from the running system and then from files and values
 * supplied through Machine::Overrides. Overrides are set through static calls and stay until
 * cleared, so a test that sets them holds an OverridesGuard.
 */
#include "platform/system/Machine.h"

#include <gtest/gtest.h>

#include "tests/platform/system/support/TestEnvironment.h"

using platform::Machine;

namespace {
// Clears the overrides even when a failed ASSERT leaves the test early. It does not bring back
// earlier overrides, so guards must not be nested.
struct OverridesGuard {
    explicit OverridesGuard(const Machine::Overrides& o) { Machine::setOverridesForTesting(o); }
    ~OverridesGuard() { Machine::clearOverridesForTesting(); }
};

TEST(MachineTest, KernelReleaseGivesThreeNumbers) {
    struct Case {
        const char* release;
        long major, minor, patch;
    } cases[] = {
        {"6.1.0-18-amd64", 6, 1, 0},
        {"5.15.153.1-microsoft-standard-WSL2", 5, 15, 153},
        {"6.8", 6, 8, 0},
        {"4", 4, 0, 0},
        {"", 0, 0, 0},
        {"generic", 0, 0, 0},
    };
    for (const Case& c : cases) {
        auto v = Machine::parseKernelRelease(c.release);
        EXPECT_EQ(v.major, c.major) << c.release;
        EXPECT_EQ(v.minor, c.minor) << c.release;
        EXPECT_EQ(v.patch, c.patch) << c.release;
    }
}

TEST(MachineTest, AnswersFromTheRunningSystem) {
    std::string arch = Machine::architectureName();
    EXPECT_FALSE(arch.empty());
    EXPECT_FALSE(Machine::isTranslated());
    EXPECT_GT(Machine::osVersion().major, 0);
    EXPECT_EQ(Machine::localHostName().find('.'), std::string::npos);
    EXPECT_GT(Machine::processId(), 0);
}

TEST(MachineTest, MachineIdentifierAndSerialComeFromTheirFiles) {
    testing_support::TestFolder folder;
    Machine::Overrides o;
    o.machineIdFile = folder.write("machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
    o.serialNumberFile = folder / "no-serial";
    o.hostName = "build-host.example.org";
    o.architectureName = "aarch64";
    o.translated = true;
    o.kernelRelease = "6.12.3-arm64";
    OverridesGuard guard(o);

    // The file's 32 hex digits come back in upper case, grouped 8-4-4-4-12, without the newline.
    EXPECT_EQ(Machine::platformUuid(), "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4");
    EXPECT_EQ(Machine::serialNumber(), "");
    EXPECT_EQ(Machine::localHostName(), "build-host");
    EXPECT_EQ(Machine::architectureName(), "aarch64");
    EXPECT_TRUE(Machine::isTranslated());
    EXPECT_EQ(Machine::osVersion().minor, 12);

    o.serialNumberFile = folder.write("serial", "  C02XK0ABJG5J \n");
    o.machineIdFile = folder / "missing";
    // The guard made above clears this second set too.
    Machine::setOverridesForTesting(o);
    EXPECT_EQ(Machine::serialNumber(), "C02XK0ABJG5J");
    EXPECT_EQ(Machine::platformUuid(), "");
}

}  // namespace
