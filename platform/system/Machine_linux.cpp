/*
 * Answers questions about the machine from uname, gethostname, getpid and small system files, with
 * a replacement set for tests taking precedence where there is one. The replacements sit in one
 * global behind a mutex, and each call that consults them works on its own copy. A replaced kernel
 * release, host name or file path still goes through the same parsing as the system's own value.
 */
#include "platform/system/Machine.h"

#include <limits.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>

namespace platform {
namespace {

std::mutex gOverridesMutex;
Machine::Overrides gOverrides;

// Returns a copy made under the lock, so callers read files or ask the system without holding it.
Machine::Overrides overrides() {
    std::lock_guard<std::mutex> lock(gOverridesMutex);
    return gOverrides;
}

// The first line of a small system file without surrounding white space.
std::string readFirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return {};
    size_t begin = 0;
    while (begin < line.size() && std::isspace(static_cast<unsigned char>(line[begin]))) ++begin;
    size_t end = line.size();
    while (end > begin && std::isspace(static_cast<unsigned char>(line[end - 1]))) --end;
    return line.substr(begin, end - begin);
}

}  // namespace

std::string Machine::architectureName() {
    auto replaced = overrides().architectureName;
    if (replaced) return *replaced;
    struct utsname name {};
    if (uname(&name) != 0) return {};
    return name.machine;
}

bool Machine::isTranslated() { return overrides().translated.value_or(false); }

// Stops at the first character that does not fit and leaves the remaining numbers 0: "6.8-rc1"
// gives 6.8.0, and a release that starts with a letter gives 0.0.0.
OperatingSystemVersion Machine::parseKernelRelease(const std::string& release) {
    OperatingSystemVersion version;
    long* parts[] = {&version.major, &version.minor, &version.patch};
    const char* cursor = release.c_str();
    for (long* part : parts) {
        // strtol alone would skip leading white space and accept a sign; this check lets neither
        // through.
        if (!std::isdigit(static_cast<unsigned char>(*cursor))) break;
        char* end = nullptr;
        long value = std::strtol(cursor, &end, 10);
        *part = value < 0 ? 0 : value;
        cursor = end;
        if (*cursor != '.') break;
        ++cursor;
    }
    return version;
}

OperatingSystemVersion Machine::osVersion() {
    auto replaced = overrides().kernelRelease;
    if (replaced) return parseKernelRelease(*replaced);
    struct utsname name {};
    if (uname(&name) != 0) return {};
    return parseKernelRelease(name.release);
}

std::string Machine::localHostName() {
    auto replaced = overrides().hostName;
    std::string name;
    if (replaced) {
        name = *replaced;
    } else {
        // The last byte is kept out of the call and stays zero, so a name cut to fit still ends.
        char buffer[HOST_NAME_MAX + 1] = {};
        if (gethostname(buffer, sizeof buffer - 1) != 0) return {};
        name = buffer;
    }
    return name.substr(0, name.find('.'));
}

std::string Machine::platformUuid() {
    std::string id = readFirstLine(overrides().machineIdFile.value_or("/etc/machine-id"));
    bool hex = id.size() == 32;
    for (char c : id) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
    // Anything but exactly 32 hexadecimal digits is returned as read, without dashes or
    // upper-casing.
    if (!hex) return id;
    std::string uuid;
    for (size_t i = 0; i < id.size(); ++i) {
        // Positions count digits of the input, not of the result: 8, 12, 16 and 20 are where
        // groups of 8, 4, 4 and 4 end.
        if (i == 8 || i == 12 || i == 16 || i == 20) uuid += '-';
        uuid += static_cast<char>(std::toupper(static_cast<unsigned char>(id[i])));
    }
    return uuid;
}

std::string Machine::serialNumber() {
    return readFirstLine(overrides().serialNumberFile.value_or("/sys/class/dmi/id/product_serial"));
}

int Machine::processId() { return static_cast<int>(getpid()); }

void Machine::setOverridesForTesting(const Overrides& replacement) {
    std::lock_guard<std::mutex> lock(gOverridesMutex);
    gOverrides = replacement;
}

void Machine::clearOverridesForTesting() { setOverridesForTesting(Overrides{}); }

}  // namespace platform
