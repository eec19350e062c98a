/*
 * Checks what the Mac utility functions report about the machine, the process and the main bundle,
 * using facts the test supplies. A fixture writes a bundle and a user defaults file into a
 * temporary home, and Machine overrides replace host name, kernel release, architecture and file
 * paths. Those replacements are process-wide, so the fixture's teardown takes them back after each
 * test. Most checks change one input and ask again, which also shows which answers are computed
 * afresh and which are kept.
 */
#include "Utilities/MacOSUtils.h"

#include <gtest/gtest.h>

#include "Utilities/DomainUtils.h"
#include "Utilities/FipsUtils.h"
#include "Utilities/HashUtils.h"
#include "Utilities/ProcessUtils.h"
#include "Utilities/PublishingUtils.h"
#include "Utilities/SystemUtilsOSUtils.h"
#include "Utilities/SystemUtilsProcessorUtils.h"
#include "Utilities/UniqueHWId.h"
#include "platform/system/Bundle.h"
#include "platform/system/Machine.h"
#include "platform/system/ProcessArguments.h"
#include "tests/platform/system/support/MainBundle.h"
#include "tests/platform/system/support/TestEnvironment.h"

using platform::Machine;
using SystemUtils::OSUtils;
using testing_support::propertyList;

namespace {

// A bundle with the given identifier and a private home, so user defaults come from a file
// the test writes.
class MachineFactsTest : public ::testing::Test {
protected:
    // The list must exist before the bundle path points at it. Its identifier names the defaults
    // file that writeDefaults creates, and its AppPublishing key is what the publishing test
    // relies on.
    void SetUp() override {
        mHome.folder().write("Web.app/Contents/Info.plist",
                             propertyList("<key>CFBundleIdentifier</key><string>com.halvo.webinstaller</string>"
                                          "<key>AppPublishing</key><true/>"));
        platform::Bundle::setMainBundlePathForTesting(mHome.folder() / "Web.app");
    }
    // Undoes process-wide state so that no test sees another's. The first argument of the FIPS and
    // FedRAMP overrides switches the override on, so (false, false) hands the answer back to the
    // defaults file.
    void TearDown() override {
        platform::Bundle::setMainBundlePathForTesting("");
        Machine::clearOverridesForTesting();
        platform::saveProcessArguments(0, nullptr);
        corlith::FipsUtils::TestAPI::overrideFipsValue(false, false);
        corlith::FipsUtils::TestAPI::overrideFedRampValue(false, false);
        corlith::FipsUtils::TestAPI::overrideUserSelectedFedRampValue(false, false);
    }
    // Replaces the whole file, so a key from an earlier call is gone unless it is passed again.
    // The file name has to match the CFBundleIdentifier written in SetUp.
    void writeDefaults(const std::string& entries) {
        mHome.folder().write("home/.config/com.halvo.webinstaller.plist", propertyList(entries));
    }
    void setArguments(std::vector<const char*> arguments) {
        platform::saveProcessArguments(static_cast<int>(arguments.size()), arguments.data());
    }

    // As a member it exists before SetUp runs and outlives TearDown, and gtest builds a new
    // fixture for each test, so no files carry over.
    testing_support::TestHome mHome;
};

// Flags match regardless of case, and the value is simply the next argument, even when that is
// another flag: "/silent" followed by "/channel" yields "/channel". A flag in last place and a
// flag that is not there both give an empty string.
TEST_F(MachineFactsTest, CommandLineFlagValues) {
    struct Case {
        std::vector<const char*> arguments;
        const char* flag;
        const char* value;
    } cases[] = {
        {{"program", "/SILENT", "true"}, "/silent", "true"},
        {{"program", "/silent"}, "/silent", ""},
        {{"program", "/silent", "/channel", "2"}, "/silent", "/channel"},
        {{"program", "/silent", "/channel", "2"}, "/CHANNEL", "2"},
        {{"program", "/caller", "Web Page"}, "/caller", "Web Page"},
        {{"program", "/other", "x"}, "/silent", ""},
    };
    for (const Case& c : cases) {
        setArguments(c.arguments);
        EXPECT_EQ(MacOSUtils::getCommandLineArgumentValue(c.flag), c.value) << c.flag;
    }
}

TEST_F(MachineFactsTest, FipsAndFedRampSwitches) {
    EXPECT_FALSE(MacOSUtils::isFipsRequired());  // no defaults file

    // FedRAMP alone turns the FIPS requirement on; the next step shows that FIPS does not turn
    // FedRAMP on. The user-selected switch has its own key and follows neither.
    writeDefaults("<key>FedRampEnabled</key><true/>");
    EXPECT_TRUE(MacOSUtils::isFedRampRequired());
    EXPECT_TRUE(MacOSUtils::isFipsRequired());
    EXPECT_FALSE(MacOSUtils::isUserSelectedFedRampEnabled());

    writeDefaults("<key>FipsEnabled</key><true/><key>UserSelectedFedRampEnabled</key><true/>");
    EXPECT_TRUE(MacOSUtils::isFipsRequired());
    EXPECT_FALSE(MacOSUtils::isFedRampRequired());
    EXPECT_TRUE(corlith::FipsUtils::isUserSelectedFedRampRequired());

    // Defaults still say FipsEnabled, so a false answer proves that the override wins. With
    // (false, true) the override is off and the true answer comes from the defaults again.
    corlith::FipsUtils::TestAPI::overrideFipsValue(true, false);
    EXPECT_FALSE(corlith::FipsUtils::isFipsRequired());
    corlith::FipsUtils::TestAPI::overrideFipsValue(false, true);
    EXPECT_TRUE(corlith::FipsUtils::isFipsRequired());

    // The defaults have no FedRampEnabled key at this point, so only the override can make this
    // true.
    corlith::FipsUtils::TestAPI::overrideFedRampValue(true, true);
    EXPECT_TRUE(corlith::FipsUtils::isFedRampRequired());
    corlith::FipsUtils::TestAPI::overrideUserSelectedFedRampValue(true, false);
    EXPECT_FALSE(corlith::FipsUtils::isUserSelectedFedRampRequired());
    EXPECT_EQ(corlith::FipsUtils::getFipsLogLevel(), 3);
}

TEST_F(MachineFactsTest, ArchitectureAndTranslation) {
    struct Case {
        const char* machine;
        MacOSUtils::MachineArch arch;
        const char* cpu;
    } cases[] = {
        {"x86_64", MacOSUtils::MachineArch::X86_64, "intel"},
        {"aarch64", MacOSUtils::MachineArch::Arm64, "arm"},
        {"arm64", MacOSUtils::MachineArch::Arm64, "arm"},
        {"riscv64", MacOSUtils::MachineArch::Unknown, "arm"},
    };
    // The two readers treat an unfamiliar name differently: riscv64 is Unknown as a MachineArch,
    // yet its CPU text is "arm".
    for (const Case& c : cases) {
        Machine::Overrides o;
        o.architectureName = c.machine;
        Machine::setOverridesForTesting(o);
        EXPECT_EQ(MacOSUtils::getMachineArch(), c.arch) << c.machine;
        EXPECT_EQ(OSUtils::cpuArchitecture(), c.cpu) << c.machine;
    }
    // The override left by the loop sets only an architecture name, so translation is still
    // reported as off.
    EXPECT_FALSE(MacOSUtils::isRunningUnderRosetta());
    Machine::Overrides translated;
    translated.translated = true;
    Machine::setOverridesForTesting(translated);
    EXPECT_TRUE(MacOSUtils::isRunningUnderRosetta());
    EXPECT_TRUE(OSUtils::isRunningInRosettaMode());
}

TEST_F(MachineFactsTest, OperatingSystemVersion) {
    Machine::Overrides o;
    // Only the leading number of the kernel release is kept, so "6.1.0-18-amd64" gives "6.1.0"; a
    // release without one gives "0.0.0".
    o.kernelRelease = "6.1.0-18-amd64";
    Machine::setOverridesForTesting(o);
    EXPECT_EQ(MacOSUtils::getOSVersion(), "6.1.0");
    o.kernelRelease = "unknown";
    Machine::setOverridesForTesting(o);
    EXPECT_EQ(MacOSUtils::getOSVersion(), "0.0.0");

    // Overrides must be gone before the first OSUtils call, because that answer stays for the rest
    // of the process. Asking earlier would keep "0.0.0" or a made-up release.
    Machine::clearOverridesForTesting();
    std::string kept = OSUtils::getOSVersion();
    EXPECT_EQ(kept, MacOSUtils::getOSVersion());
    EXPECT_NE(kept, "0.0.0");
    // The override holds "unknown" again, for which MacOSUtils answers "0.0.0"; OSUtils still
    // returns the kept text.
    Machine::setOverridesForTesting(o);
    EXPECT_EQ(OSUtils::getOSVersion(), kept);  // computed once per process
}

TEST_F(MachineFactsTest, MachineHashCoversHostUuidAndSerial) {
    Machine::Overrides o;
    o.hostName = "mac-mini.local";
    // The 32 hex digits come back in upper case, grouped 8-4-4-4-12 and without the line break.
    // The serial path below names a file that is never written, standing for a serial that cannot
    // be read.
    o.machineIdFile = mHome.folder().write("machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
    o.serialNumberFile = mHome.folder() / "unreadable-serial";
    Machine::setOverridesForTesting(o);

    EXPECT_EQ(MacOSUtils::getComputerName(), "mac-mini");
    EXPECT_EQ(MacOSUtils::getMachineUUID(), "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4");
    EXPECT_EQ(MacOSUtils::getMachineSerialNumber(), "");

    UniqueHWId id;
    std::string withoutSerial = id.getMachineHash();
    // The hash input is one string, short host name directly followed by UUID. The empty serial
    // adds nothing, and a SHA-256 digest written in hex has 64 characters.
    EXPECT_EQ(withoutSerial, HashUtils::sha256Strings({"mac-mini3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4"}).value());
    EXPECT_EQ(withoutSerial.size(), 64u);

    // The same UniqueHWId object is asked again, so a changed hash also shows that it does not
    // hold on to its first result.
    o.serialNumberFile = mHome.folder().write("serial", "C02XK0ABJG5J\n");
    Machine::setOverridesForTesting(o);
    std::string withSerial = id.getMachineHash();
    EXPECT_NE(withSerial, withoutSerial);

    o.hostName = "renamed";
    Machine::setOverridesForTesting(o);
    EXPECT_NE(id.getMachineHash(), withSerial);  // the id follows the host name
}

TEST_F(MachineFactsTest, FixedAnswersOfThisPlatform) {
    EXPECT_EQ(OSUtils::getOS(), "Mac OS");
    EXPECT_EQ(OSUtils::getPid(), Machine::processId());
    EXPECT_TRUE(OSUtils::isOS64bit());
    EXPECT_FALSE(OSUtils::isOSWindows10OrGreater());
    // Seeded with 77 to show that the call leaves the error code alone.
    unsigned long error = 77;
    EXPECT_FALSE(OSUtils::isRunAsAdmin(error));
    EXPECT_EQ(error, 77u);
    EXPECT_EQ(OSUtils::getVMType(), OSUtils::vm_type::None);
    EXPECT_EQ(OSUtils::getVDIVMType({}), OSUtils::vdi_vm_type::None);
    // Every field starts filled in, so the checks prove that the call clears them and does not
    // merely leave defaults behind.
    SystemUtils::GPUInfo gpu{true, "vendor", "model"};
    OSUtils::GetGPUinfo(gpu);
    EXPECT_FALSE(gpu.available);
    EXPECT_EQ(gpu.vendor + gpu.model, "");
    EXPECT_EQ(OSUtils::GetGPUCount(), 1);
    EXPECT_EQ(SystemUtils::ProcessorUtils::getCPUName(), "");

    EXPECT_EQ(OSUtils::toString(OSUtils::vm_type::VirtualBox), "virtualbox");
    EXPECT_EQ(OSUtils::toString(OSUtils::vm_type::AwsWorkspaces), "aws_workspaces");
    // Numbers without a text of their own must still turn into "none" and not index past a table
    // or throw.
    for (int outside : {0, 5, -1}) EXPECT_EQ(OSUtils::toString(static_cast<OSUtils::vm_type>(outside)), "none");
    EXPECT_EQ(OSUtils::toString(OSUtils::vdi_vm_type::DCVNative), "VDI_DCV_Native");
    EXPECT_EQ(OSUtils::toString(static_cast<OSUtils::vdi_vm_type>(9)), "none");

    DomainUtils::DomainInfo domain;
    EXPECT_EQ(domain.getDomainName() + domain.getUserEMailFromAD(), "");
}

TEST_F(MachineFactsTest, PublishingFollowsTheInformationList) {
    EXPECT_TRUE(MacOSUtils::isAppPublishing());
    // Being published is independent of the details: the list holds only the flag and the
    // identifier, so name, support link and partner organization are all absent.
    PublishingUtils::PublishingHelper helper;
    EXPECT_TRUE(helper.isCustomPublished());
    EXPECT_FALSE(helper.getCustomPublishingName());
    EXPECT_FALSE(helper.getAboutDialogLink(PublishingUtils::AboutDialogLinkType::Support));
    EXPECT_FALSE(PublishingUtils::getPartnerOrgId());
    EXPECT_FALSE(PublishingUtils::isStubInstallation());
    EXPECT_EQ(ProcessUtils::getPluginIdentifier(), "com.halvo.webinstaller");

    // Pointing at a bundle that does not exist changes both answers at once, so neither is kept
    // from the calls above.
    platform::Bundle::setMainBundlePathForTesting(mHome.folder() / "NotABundle");
    EXPECT_FALSE(MacOSUtils::isAppPublishing());
    EXPECT_EQ(ProcessUtils::getPluginIdentifier(), "");
}

}  // namespace
