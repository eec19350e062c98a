#pragma once

// Archives for extraction tests: made by the real 7zz from a folder, or written entry by
// entry by our own test writer when the names must be ones 7zz would never store.

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/system/Process.h"
#include "platform/testing/MeasuredRun.h"
#include "tests/platform/system/support/TestEnvironment.h"
#include "tests/support/SevenZipArchiveWriter.h"

namespace archive_support {

// Packs everything in `folder` into `archive` (7z) with the given switches; links are
// stored as links. True when 7zz succeeded.
inline bool pack(const std::string& archive, const std::string& folder, const std::vector<std::string>& switches) {
    std::vector<std::string> arguments = {"7zz", "a", "-t7z", "-snl", "-bd"};
    arguments.insert(arguments.end(), switches.begin(), switches.end());
    arguments.push_back(archive);
    arguments.push_back(folder + "/*");  // 7zz expands the wildcard itself
    platform::ProgramRun run;
    return !platform::runProgram(arguments, run) && run.succeeded();
}

// Packs the named paths, relative to `folder`, into `archive` (7z): each is stored under
// the name given, without entries for the folders above it. True when 7zz succeeded.
inline bool packPaths(const std::string& archive, const std::string& folder, const std::vector<std::string>& paths) {
    platform::ProcessOptions options;
    options.arguments = {"7zz", "a", "-t7z", "-bd", archive};
    options.arguments.insert(options.arguments.end(), paths.begin(), paths.end());
    options.workingFolder = folder;
    platform::ProcessRun run;
    return !platform::Process::run(options, run) && run.exit.succeeded();
}

using sevenzip_testing::file;
using sevenzip_testing::folder;
using sevenzip_testing::Item;
using sevenzip_testing::link;

inline void overwrite(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Writes the items, names exactly as given, stored in one solid folder. True when written.
inline bool write(const std::string& path, const std::vector<Item>& items) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << sevenzip_testing::storedArchive(items);
    return static_cast<bool>(out);
}

// Inverts `count` bytes from `offset` on.
inline void flipBytes(const std::string& path, std::size_t offset, std::size_t count) {
    std::string content = testing_support::fileContent(path);
    for (std::size_t i = offset; i < offset + count && i < content.size(); ++i)
        content[i] = static_cast<char>(~content[i]);
    overwrite(path, content);
}

inline void truncate(const std::string& path, std::size_t size) {
    std::string content = testing_support::fileContent(path);
    content.resize(std::min(size, content.size()));
    overwrite(path, content);
}

// The item's own mode bits (a link is not followed); -1 when nothing is there.
inline int modeOf(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 07777);
}

// True when something, even a dangling link, is at the path.
inline bool present(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

// What `7zz l -slt` says of the archive (entries and the methods of their folders).
inline std::string listing(const std::string& archive) {
    platform::ProcessOptions options;
    options.arguments = {"7zz", "l", "-slt", archive};
    options.output = platform::StreamTarget::pipe();
    options.error = platform::StreamTarget::pipe();
    platform::ProcessRun run;
    if (platform::Process::run(options, run)) return {};
    return run.output + run.errorOutput;
}

// Unpacks with the packer itself, links kept as links. True when 7zz succeeded.
inline bool unpackWithSevenZip(const std::string& archive, const std::string& destination) {
    // -snld20: the packer refuses a link that climbs a folder ("../Frameworks/...") or
    // passes through another link unless told otherwise; ours judges where it really leads.
    platform::ProgramRun run;
    return !platform::runProgram({"7zz", "x", "-snl", "-snld20", "-y", "-bd", "-o" + destination, archive}, run) &&
           run.succeeded();
}

inline unsigned currentUmask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

}  // namespace archive_support
