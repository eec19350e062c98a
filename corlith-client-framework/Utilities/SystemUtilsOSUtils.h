#pragma once

#include <string>

#include "Core/Handle.h"

class IVdiService;

namespace SystemUtils {

// What a graphics query reports; this platform reports none.
struct GPUInfo {
    bool available = false;
    std::string vendor;
    std::string model;
};

// Questions about the operating system that the framework shares with other platforms.
// On this platform most of them have a fixed answer. Callable from any thread; the two
// cached values (process id, OS version) are filled once, thread-safely.
class OSUtils {
public:
    // The virtual machine the system runs in.
    enum class vm_type : int {
        None = 0,
        Microsoft = 1,
        VMware = 2,
        VirtualBox = 3,
        AwsWorkspaces = 4,
    };
    // The virtual desktop the session runs in.
    enum class vdi_vm_type : int {
        None = 0,
        Citrix = 1,
        VMWare = 2,
        RDP = 3,
        DCV = 4,
        CitrixNative = 5,
        VMWareNative = 6,
        RDPNative = 7,
        DCVNative = 8,
    };

    OSUtils() = delete;

    static int getPid();
    // MacOSUtils::getOSVersion, kept once it is known.
    static std::string getOSVersion();
    // The operating-system name that the framework's services expect from this client.
    static std::string getOS();
    static std::string getOSVersionNumber();
    static std::string getDeviceModel();
    static std::string getDesktopEnvironment();
    static bool isOS64bit();
    static bool isApplication64bit();
    static bool isLinux();
    static bool isWayland();
    static bool isOSWindows();
    static bool isOSWindows8OrGreater();
    static bool isOSWindows10OrGreater();
    static bool isOsWindowsVersionOrGreater(unsigned long major, unsigned long minor, unsigned long build);
    static bool isOSWin78OnVmware();
    static bool isMobile();
    static bool isAndroid();
    // `error` is left as it is.
    static bool isRunAsAdmin(unsigned long& error);
    static bool isVDIEnabled();
    static bool isForceSoftwareRender();
    static bool isRunningInRosettaMode();
    // "intel" on x86-64, "arm" otherwise.
    static std::string cpuArchitecture();
    static vm_type getVMType();
    static vdi_vm_type getVDIVMType(corlith::handle<IVdiService> vdiService);
    static void GetGPUinfo(GPUInfo& info);
    static int GetGPUCount();
    // The type's name; "none" for None and for any value outside the type.
    static std::string toString(vm_type type);
    static std::string toString(vdi_vm_type type);
};

}  // namespace SystemUtils
