/*
 * Answers the shared platform questions for macOS. Most answers are constants, and the few that
 * depend on the machine or the process come from MacOSUtils and platform::Machine. Process id and
 * OS version are held in function-level statics, while the Rosetta and architecture queries call
 * MacOSUtils each time. The toString overloads turn the enumerators into fixed names.
 */
#include "Utilities/SystemUtilsOSUtils.h"

#include <mutex>

#include "Utilities/MacOSUtils.h"
#include "platform/system/Machine.h"

namespace SystemUtils {

int OSUtils::getPid() {
    // The language runs this initialiser once even when several threads arrive together, so no
    // mutex is needed.
    static const int pid = platform::Machine::processId();
    return pid;
}

std::string OSUtils::getOSVersion() {
    static std::mutex mutex;
    static std::string version;
    std::lock_guard<std::mutex> lock(mutex);
    // An empty answer is not kept, so the next call asks again. A static initialiser would hold on
    // to that first empty result, which is why the mutex is used here.
    if (version.empty()) version = MacOSUtils::getOSVersion();
    // The returned copy is made before the lock is released, so no caller reads the string while
    // another fills it.
    return version;
}

std::string OSUtils::getOS() { return "Mac OS"; }
std::string OSUtils::getOSVersionNumber() { return {}; }
std::string OSUtils::getDeviceModel() { return {}; }
std::string OSUtils::getDesktopEnvironment() { return {}; }
bool OSUtils::isOS64bit() { return true; }
bool OSUtils::isApplication64bit() { return true; }
bool OSUtils::isLinux() { return false; }
bool OSUtils::isWayland() { return false; }
bool OSUtils::isOSWindows() { return false; }
bool OSUtils::isOSWindows8OrGreater() { return false; }
bool OSUtils::isOSWindows10OrGreater() { return false; }
bool OSUtils::isOsWindowsVersionOrGreater(unsigned long, unsigned long, unsigned long) { return false; }
bool OSUtils::isOSWin78OnVmware() { return false; }
bool OSUtils::isMobile() { return false; }
bool OSUtils::isAndroid() { return false; }
bool OSUtils::isRunAsAdmin(unsigned long&) { return false; }
bool OSUtils::isVDIEnabled() { return false; }
bool OSUtils::isForceSoftwareRender() { return false; }

bool OSUtils::isRunningInRosettaMode() { return MacOSUtils::isRunningUnderRosetta(); }

std::string OSUtils::cpuArchitecture() {
    return MacOSUtils::getMachineArch() == MacOSUtils::MachineArch::X86_64 ? "intel" : "arm";
}

OSUtils::vm_type OSUtils::getVMType() { return vm_type::None; }

OSUtils::vdi_vm_type OSUtils::getVDIVMType(corlith::handle<IVdiService>) { return vdi_vm_type::None; }

void OSUtils::GetGPUinfo(GPUInfo& info) {
    // Each field is reset, so a struct the caller uses again does not carry earlier values.
    info.available = false;
    info.vendor.clear();
    info.model.clear();
}

// A fixed count, independent of GetGPUinfo, which reports available as false.
int OSUtils::GetGPUCount() { return 1; }

std::string OSUtils::toString(vm_type type) {
    switch (type) {
        case vm_type::Microsoft: return "microsoft";
        case vm_type::VMware: return "vmware";
        case vm_type::VirtualBox: return "virtualbox";
        case vm_type::AwsWorkspaces: return "aws_workspaces";
        // None leaves the switch to share the final return with values outside the enumeration.
        // Without a default label, a compiler's switch warning can point out an enumerator that
        // has no name yet.
        case vm_type::None: break;
    }
    return "none";
}

std::string OSUtils::toString(vdi_vm_type type) {
    // These names carry the prefix "VDI_", so VMWare reads "VDI_VMWare" here and "vmware" in the
    // other overload. Only "none" is common to both.
    switch (type) {
        case vdi_vm_type::Citrix: return "VDI_Citrix";
        case vdi_vm_type::VMWare: return "VDI_VMWare";
        case vdi_vm_type::RDP: return "VDI_RDP";
        case vdi_vm_type::DCV: return "VDI_DCV";
        case vdi_vm_type::CitrixNative: return "VDI_Citrix_Native";
        case vdi_vm_type::VMWareNative: return "VDI_VMWare_Native";
        case vdi_vm_type::RDPNative: return "VDI_RDP_Native";
        case vdi_vm_type::DCVNative: return "VDI_DCV_Native";
        case vdi_vm_type::None: break;
    }
    return "none";
}

}  // namespace SystemUtils
