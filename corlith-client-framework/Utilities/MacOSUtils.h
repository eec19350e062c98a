#pragma once

#include <string>

// The machine, the operating system and the running process, as the framework asks about
// them. Every answer is computed afresh (the user defaults are re-read on each call); none
// throws; a fact the system does not give is empty or false. Callable from any thread.
class MacOSUtils {
public:
    enum class MachineArch : int {
        Unknown = 0,
        X86_64 = 1,
        Arm64 = 2,
    };

    MacOSUtils() = delete;

    // Whether the process runs translated for another instruction set.
    static bool isRunningUnderRosetta();
    static MachineArch getMachineArch();
    // The user-defaults switch "FipsEnabled", or else isFedRampRequired().
    static bool isFipsRequired();
    // The user-defaults switch "FedRampEnabled".
    static bool isFedRampRequired();
    // The user-defaults switch "UserSelectedFedRampEnabled".
    static bool isUserSelectedFedRampEnabled();
    // "AppPublishing" of the running program's information list.
    static bool isAppPublishing();
    // "major.minor.patch"; "0.0.0" when the system does not say.
    static std::string getOSVersion();
    // The local host name.
    static std::string getComputerName();
    static std::string getMachineUUID();
    static std::string getMachineSerialNumber();
    // The process argument that follows the first one equal to `flag` (ignoring ASCII case),
    // unchanged; empty when there is none or the flag is the last argument.
    static std::string getCommandLineArgumentValue(const std::string& flag);
};
