#pragma once

// Whether this process has the right to mount, for the test helpers that mount (LoopMount,
// TmpfsMount). Lacking that right is the one reason such a test may skip; any other step of
// setting up a mount that fails is the test's failure.

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace testing_support {

// Why this process may not mount, or empty when it may: mounting takes root with
// CAP_SYS_ADMIN in effect (a container's root may lack it).
inline std::string missingMountPrivilege() {
    if (::geteuid() != 0) {
        return "this process is not root (euid " + std::to_string(::geteuid()) + ") and may not mount";
    }
    std::ifstream status("/proc/self/status");
    constexpr unsigned kCapSysAdmin = 21;
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("CapEff:", 0) != 0) continue;
        const std::uint64_t effective = std::stoull(line.substr(7), nullptr, 16);
        if ((effective >> kCapSysAdmin & 1) == 0) return "this process is root without CAP_SYS_ADMIN and may not mount";
        return "";
    }
    return "";
}

// Whether mount(8)'s words say the kernel refused for lack of privilege (EPERM, EACCES), as
// a root confined to a user namespace meets, or the command's own refusal to a user.
inline bool mountRefusedForPrivilege(const std::string& message) {
    for (const char* words : {"only root", "must be superuser", "ermission denied", "peration not permitted"}) {
        if (message.find(words) != std::string::npos) return true;
    }
    return false;
}

}  // namespace testing_support
