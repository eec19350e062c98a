#pragma once

#include <string>
#include <vector>

// The names of the framework's log files, without folders. The current log's name is
// "current_log.txt" unless the command line gave a bare file name with "/logFile"; every
// other log name is built from it. Callable from any thread once the command line has been parsed.
namespace SystemUtils {

std::string getCorlithLogName();
std::string getLastRunCorlithLogName();
std::string getCorlithSecureLogName();
std::string getLastRunCorlithSecureLogName();
std::string getCorlithInitialSecureLogName();
std::string getCorlithLogHeader();
std::string getLastRunCorlithLogHeader();

// Part 0 is `name` itself; part n is `name` cut before its first ".txt", then n, then ".txt".
std::string getPartFileName(const std::string& name, int part);

// Parts 0 and 1 of `name`.
std::vector<std::string> getCorlithLogParts(const std::string& name);
// Parts 0 and 1 of the current log.
std::vector<std::string> getCorlithLogParts();
std::vector<std::string> getCorlithSecureLogParts();
std::vector<std::string> getLastRunCorlithLogParts();
std::vector<std::string> getLastRunCorlithSecureLogParts();
std::vector<std::string> getEccLogParts();
std::vector<std::string> getQuorlanLogParts();
std::vector<std::string> getAuxiliaryLogFiles();
unsigned long getVDIMaxLogFileSize();

}  // namespace SystemUtils
