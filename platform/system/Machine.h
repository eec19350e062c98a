#pragma once

#include <optional>
#include <string>

// Errors: nothing here fails with an error code: a fact the system does not give answers empty.
namespace platform {

// A version of the operating system in three numbers.
struct OperatingSystemVersion {
    long major = 0;
    long minor = 0;
    long patch = 0;
};

// Facts about the machine and the running system. Each call asks the system again unless
// noted; none throws; a fact the system does not give is empty. Callable from any thread.
class Machine {
public:
    Machine() = delete;

    // The kernel's machine name, as uname reports it: "x86_64", "aarch64", ...
    static std::string architectureName();
    // Whether the process runs under binary translation. Linux does not translate a
    // program's instruction set behind its back, so this is false unless a test says so.
    static bool isTranslated();
    // The kernel release as three numbers ("6.1.0-18-amd64" gives 6.1.0).
    static OperatingSystemVersion osVersion();
    static OperatingSystemVersion parseKernelRelease(const std::string& release);
    // The local host name, cut at its first "."; empty when the machine has none.
    static std::string localHostName();
    // The machine's identifier (/etc/machine-id) in the form 8-4-4-4-12 of upper-case
    // hexadecimal digits; empty when it cannot be read.
    static std::string platformUuid();
    // The hardware serial number (/sys/class/dmi/id/product_serial, readable by root only);
    // empty when it cannot be read.
    static std::string serialNumber();
    static int processId();

    // Replacements for the facts above, for tests. Unset fields keep the system's answer.
    struct Overrides {
        std::optional<std::string> architectureName;
        std::optional<bool> translated;
        std::optional<std::string> kernelRelease;
        std::optional<std::string> hostName;
        std::optional<std::string> machineIdFile;
        std::optional<std::string> serialNumberFile;
    };
    static void setOverridesForTesting(const Overrides& overrides);
    static void clearOverridesForTesting();
};

}  // namespace platform
