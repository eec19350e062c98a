/*
 * Answers questions about the machine, the user defaults and the process by forwarding to the
 * platform layer. Little is added on the way: architecture names are mapped to an enum, the
 * version is formatted, and the argument list is searched for a flag.
 */
#include "Utilities/MacOSUtils.h"

#include <cstdio>
#include <map>

#include "Base/StringUtils.h"
#include "platform/system/Bundle.h"
#include "platform/system/Machine.h"
#include "platform/system/ProcessArguments.h"
#include "platform/system/UserDefaults.h"

bool MacOSUtils::isRunningUnderRosetta() { return platform::Machine::isTranslated(); }

MacOSUtils::MachineArch MacOSUtils::getMachineArch() {
    // The kernel names 64-bit ARM "aarch64" here and "arm64" elsewhere.
    static const std::map<std::string, MachineArch> kArchitectures = {
        {"x86_64", MachineArch::X86_64},
        {"arm64", MachineArch::Arm64},
        {"aarch64", MachineArch::Arm64},
    };
    // The match is exact and case-sensitive; any name not in the table gives Unknown.
    auto found = kArchitectures.find(platform::Machine::architectureName());
    return found == kArchitectures.end() ? MachineArch::Unknown : found->second;
}

// FedRAMP implies FIPS, so either switch alone is enough.
bool MacOSUtils::isFipsRequired() { return platform::UserDefaults::boolForKey("FipsEnabled") || isFedRampRequired(); }

bool MacOSUtils::isFedRampRequired() { return platform::UserDefaults::boolForKey("FedRampEnabled"); }

bool MacOSUtils::isUserSelectedFedRampEnabled() {
    return platform::UserDefaults::boolForKey("UserSelectedFedRampEnabled");
}

bool MacOSUtils::isAppPublishing() { return platform::Bundle::main().infoBool("AppPublishing").value_or(false); }

std::string MacOSUtils::getOSVersion() {
    platform::OperatingSystemVersion version = platform::Machine::osVersion();
    // Three 64-bit numbers of up to 20 characters, two dots and the terminator need 63 bytes.
    char text[96];
    std::snprintf(text, sizeof text, "%ld.%ld.%ld", version.major, version.minor, version.patch);
    return text;
}

std::string MacOSUtils::getComputerName() { return platform::Machine::localHostName(); }

std::string MacOSUtils::getMachineUUID() { return platform::Machine::platformUuid(); }

std::string MacOSUtils::getMachineSerialNumber() { return platform::Machine::serialNumber(); }

std::string MacOSUtils::getCommandLineArgumentValue(const std::string& flag) {
    std::string wanted = StringUtils::toLower(flag);
    std::vector<std::string> arguments = platform::processArguments();
    // Written as i + 1 so that an empty list cannot wrap below zero, and so that a following
    // argument exists. That argument is returned even if it looks like a flag itself.
    for (size_t i = 0; i + 1 < arguments.size(); ++i) {
        if (StringUtils::toLower(arguments[i]) == wanted) return arguments[i + 1];
    }
    return {};
}
