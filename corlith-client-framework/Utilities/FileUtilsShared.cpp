/*
 * Splits and cleans file names, formats sizes and reads leading or whole file contents, each
 * function working from its arguments alone. The name functions search for the last separator or
 * dot and cut there, while two of them rewrite the text with regular expressions that are built
 * once and then shared. The file functions compare the number of bytes delivered with the number
 * wanted, so a short read counts as failure.
 */
#include "Utilities/FileUtilsShared.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <regex>

std::string FileUtilsShared::getDirName(const std::string& path, const std::string& separators,
                                        const std::string& otherSeparators) {
    // find_last_of treats its argument as a set of characters, so joining both strings finds
    // whichever separator comes last.
    size_t last = path.find_last_of(separators + otherSeparators);
    return last == std::string::npos ? std::string() : path.substr(0, last + 1);
}

std::string FileUtilsShared::getFileName(const std::string& path, const std::string& separators,
                                         const std::string& otherSeparators) {
    size_t last = path.find_last_of(separators + otherSeparators);
    return last == std::string::npos ? path : path.substr(last + 1);
}

std::pair<std::string, std::string> FileUtilsShared::getBaseAndExtension(const std::string& name) {
    static const std::regex kNotAllowed(R"([\\/:*?"<>|])", std::regex::ECMAScript);
    std::string cleaned = std::regex_replace(name, kNotAllowed, "_");
    size_t dot = cleaned.find_last_of('.');
    // A leading dot does not start an extension, so ".profile" is all base. "a:b.tar.gz" gives
    // "a_b.tar" and ".gz".
    if (dot == std::string::npos || dot == 0) return {cleaned, std::string()};
    return {cleaned.substr(0, dot), cleaned.substr(dot)};
}

std::string FileUtilsShared::removeUniqueFilename(const std::string& name) {
    // Matches "_" and an 8-4-4-4-12 group of hex digits, with optional braces, up to two further
    // digits and a counter such as "(3)". So "report_01234567-89ab-cdef-0123-456789abcdef(3)"
    // becomes "report".
    static const std::regex kUniqueSuffix(
        R"(_(\{){0,1}[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}[0-9]{0,2}(\(([0-9)]){0,2}\))?(\}){0,1})",
        std::regex::ECMAScript);
    return std::regex_replace(name, kUniqueSuffix, "");
}

std::string FileUtilsShared::getFileExtension(const std::string& name) {
    size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || dot + 1 == name.size()) return {};
    return name.substr(dot);
}

std::string FileUtilsShared::removeFileExtension(const std::string& name) {
    size_t dot = name.find_last_of('.');
    if (dot == std::string::npos || dot + 1 == name.size()) return name;
    return name.substr(0, dot);
}

std::string FileUtilsShared::getFileSizeString(int64_t size) {
    if (size < 1) return {};
    static const char* const kUnits[] = {"bytes", "KB", "MB", "GB"};
    double x = static_cast<double>(size);
    int unit = 0;
    // Exactly 1024 stays "1024 bytes", and 1025 becomes "1 KB". The loop keeps the same edge, so
    // 1048576 is "1024 KB". GB is the last unit, and larger sizes just get larger numbers.
    if (size >= 1025) {
        do {
            x /= 1024;
            ++unit;
        } while (x > 1024 && unit < 3);
    }
    char number[64];
    // Bytes and KB are shown whole, with halves rounded up: 2560 is 2.5 KB and prints as "3 KB".
    if (unit < 2)
        std::snprintf(number, sizeof number, "%.0f", std::round(x));
    else
        std::snprintf(number, sizeof number, "%.1f", std::round(x * 10) / 10);
    return std::string(number) + " " + kUnits[unit];
}

bool FileUtilsShared::canReadFirstBytes(const std::string& path, int count) {
    // Answered without touching the file: 0 is true even for a missing path, a negative count is
    // false.
    if (count <= 0) return count == 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::vector<char> buffer(static_cast<size_t>(count));
    in.read(buffer.data(), count);
    return in.gcount() == count;
}

bool FileUtilsShared::getAllBytesFromFile(const std::string& path, std::vector<uint8_t>& bytes) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    in.seekg(0, std::ios::end);
    std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size < 0 || !in) return false;
    if (size == 0) return true;
    // Filled apart from the caller's vector, which is replaced only after a full read.
    std::vector<uint8_t> content(static_cast<size_t>(size));
    in.read(reinterpret_cast<char*>(content.data()), size);
    if (in.gcount() != size) return false;
    bytes = std::move(content);
    return true;
}
