#pragma once

// Archives for extraction tests: made by the real 7zz from a folder, or written entry by
// entry with libarchive's own 7z writer when the names must be ones 7zz would never store.

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/MeasuredRun.h"
#include "tests/platform/support/TestEnvironment.h"

namespace archive_support {

// Packs everything in `folder` into `archive` (7z) with the given switches; links are
// stored as links. True when 7zz succeeded.
inline bool pack(const std::string& archive, const std::string& folder, const std::vector<std::string>& switches) {
    std::vector<std::string> arguments = {"7zz", "a", "-t7z", "-snl", "-bd"};
    arguments.insert(arguments.end(), switches.begin(), switches.end());
    arguments.push_back(archive);
    arguments.push_back(folder + "/*");  // 7zz expands the wildcard itself
    platform::ProgramRun run = platform::runProgram(arguments);
    return run.started && run.exitStatus == 0;
}

struct Item {
    enum class Kind { File, Folder, Link };
    Kind kind;
    std::string name;
    // The content of a file, the target of a link.
    std::string data;
};

inline Item file(std::string name, std::string content) { return {Item::Kind::File, std::move(name), std::move(content)}; }
inline Item folder(std::string name) { return {Item::Kind::Folder, std::move(name), {}}; }
inline Item link(std::string name, std::string target) { return {Item::Kind::Link, std::move(name), std::move(target)}; }

// Writes the items, names exactly as given, with libarchive's 7z writer (which stores
// folders after everything else). True when every item was written.
inline bool write(const std::string& path, const std::vector<Item>& items) {
    struct archive* archive = archive_write_new();
    bool ok = archive_write_set_format_7zip(archive) == ARCHIVE_OK &&
              archive_write_open_filename(archive, path.c_str()) == ARCHIVE_OK;
    for (const Item& item : items) {
        if (!ok) break;
        struct archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, item.name.c_str());
        switch (item.kind) {
            case Item::Kind::File:
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_perm(entry, 0644);
                archive_entry_set_size(entry, static_cast<la_int64_t>(item.data.size()));
                break;
            case Item::Kind::Folder:
                archive_entry_set_filetype(entry, AE_IFDIR);
                archive_entry_set_perm(entry, 0755);
                break;
            case Item::Kind::Link:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_perm(entry, 0777);
                archive_entry_set_symlink(entry, item.data.c_str());
                break;
        }
        ok = archive_write_header(archive, entry) == ARCHIVE_OK;
        if (ok && item.kind == Item::Kind::File && !item.data.empty()) {
            ok = archive_write_data(archive, item.data.data(), item.data.size()) ==
                 static_cast<la_ssize_t>(item.data.size());
        }
        archive_entry_free(entry);
    }
    ok = archive_write_close(archive) == ARCHIVE_OK && ok;
    archive_write_free(archive);
    return ok;
}

inline void overwrite(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Inverts `count` bytes from `offset` on.
inline void flipBytes(const std::string& path, std::size_t offset, std::size_t count) {
    std::string content = testing_support::fileContent(path);
    for (std::size_t i = offset; i < offset + count && i < content.size(); ++i) content[i] = static_cast<char>(~content[i]);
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

inline unsigned currentUmask() {
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

}  // namespace archive_support
