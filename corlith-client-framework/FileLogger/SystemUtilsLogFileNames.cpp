/*
 * Derives the log file names from the current log's name, so that a name given with "/logFile"
 * carries through to the secure, initial and last-run names. Prefixes go in front of that name and
 * part numbers before its extension, while the header, ecc, quorlan and auxiliary names are fixed.
 * Nothing is cached: the command line is asked again whenever the current log's name is needed.
 */
#include "FileLogger/SystemUtilsLogFileNames.h"

#include "Utilities/SystemUtilsCommandLineParser.h"

namespace SystemUtils {

namespace {

constexpr const char* kDefaultLogName = "current_log.txt";
constexpr const char* kLogHeader = "current_log_header.txt";
constexpr const char* kLastRunPrefix = "last_run_";

// "<base>", then "<base>.1" ... "<base>.4".
std::vector<std::string> numberedParts(const std::string& base) {
    std::vector<std::string> parts{base};
    // The number follows the extension here, as in "ecc.txt.1", unlike in getPartFileName.
    for (int n = 1; n <= 4; ++n) parts.push_back(base + "." + std::to_string(n));
    return parts;
}

}  // namespace

std::string getCorlithLogName() {
    const std::string name = CommandLineParser::Instance().getValue("/logFile");
    // Only a bare file name: the option must not move the log out of its folder.
    const bool plainName =
        !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
    return plainName ? name : kDefaultLogName;
}

std::string getLastRunCorlithLogName() { return kLastRunPrefix + getCorlithLogName(); }
std::string getCorlithSecureLogName() { return "sec_" + getCorlithLogName(); }
// The prefixes stack: with the default name this gives "last_run_sec_current_log.txt".
std::string getLastRunCorlithSecureLogName() { return kLastRunPrefix + getCorlithSecureLogName(); }
std::string getCorlithInitialSecureLogName() { return "_" + getCorlithLogName(); }
std::string getCorlithLogHeader() { return kLogHeader; }
std::string getLastRunCorlithLogHeader() { return std::string(kLastRunPrefix) + kLogHeader; }

// For part 1, "current_log.txt" gives "current_log1.txt". A name without ".txt" is kept whole,
// because find returns npos and substr then takes everything: "run.log" gives "run.log1.txt".
std::string getPartFileName(const std::string& name, int part) {
    if (part == 0) return name;
    return name.substr(0, name.find(".txt")) + std::to_string(part) + ".txt";
}

std::vector<std::string> getCorlithLogParts(const std::string& name) {
    return {getPartFileName(name, 0), getPartFileName(name, 1)};
}

std::vector<std::string> getCorlithLogParts() { return getCorlithLogParts(getCorlithLogName()); }
std::vector<std::string> getCorlithSecureLogParts() { return getCorlithLogParts(getCorlithSecureLogName()); }
std::vector<std::string> getLastRunCorlithLogParts() { return getCorlithLogParts(getLastRunCorlithLogName()); }
std::vector<std::string> getLastRunCorlithSecureLogParts() {
    return getCorlithLogParts(getLastRunCorlithSecureLogName());
}
std::vector<std::string> getEccLogParts() { return numberedParts("ecc.txt"); }
std::vector<std::string> getQuorlanLogParts() { return numberedParts("quorlan.log"); }
std::vector<std::string> getAuxiliaryLogFiles() { return {"FinderLog.log", "HelperLog.log", "StartupLog.log"}; }
unsigned long getVDIMaxLogFileSize() { return 0; }

}  // namespace SystemUtils
