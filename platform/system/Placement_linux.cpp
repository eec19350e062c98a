#include "platform/system/Placement.h"

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/system/Path.h"

namespace platform {
namespace {

bool isUserOrRoot(uid_t owner) { return owner == geteuid() || owner == 0; }

// Whether the group is the owner's own: named after the owner, with no other members.
bool isOwnersOwnGroup(uid_t owner, gid_t group) {
    std::vector<char> buffer(16384);
    passwd user{};
    passwd* userFound = nullptr;
    struct group found {};
    struct group* groupFound = nullptr;
    if (getpwuid_r(owner, &user, buffer.data(), buffer.size() / 2, &userFound) != 0 || !userFound) return false;
    if (getgrgid_r(group, &found, buffer.data() + buffer.size() / 2, buffer.size() / 2, &groupFound) != 0 ||
        !groupFound || std::strcmp(groupFound->gr_name, userFound->pw_name) != 0) {
        return false;
    }
    for (char** member = groupFound->gr_mem; member && *member; ++member) {
        if (std::strcmp(*member, userFound->pw_name) != 0) return false;
    }
    return true;
}

// The rule for an item that is not a link.
bool passes(const struct stat& status, PlacementRole role) {
    if (!isUserOrRoot(status.st_uid)) return false;
    if (role == PlacementRole::Holder) {
        if (!S_ISDIR(status.st_mode)) return false;
        if (status.st_mode & S_ISVTX) return true;
    }
    if (status.st_mode & S_IWOTH) return false;
    if (!(status.st_mode & S_IWGRP) || status.st_gid == 0) return true;
    return isOwnersOwnGroup(status.st_uid, status.st_gid);
}

// Every folder above the resolved path, up to the root, holds it safely.
bool foldersAbovePass(const std::string& resolved) {
    for (std::string folder = path::parentOf(resolved);; folder = path::parentOf(folder)) {
        struct stat status {};
        if (lstat(folder.c_str(), &status) != 0 || !passes(status, PlacementRole::Holder)) return false;
        if (folder == "/" || folder.empty()) return true;
    }
}

thread_local int tFirstWalkError = 0;

int withoutOthersWriting(const char* item, const struct stat* status, int type, FTW*) {
    if (type == FTW_SL || type == FTW_SLN) return 0;
    if (type == FTW_NS || type == FTW_DNR) {
        if (!tFirstWalkError) tFirstWalkError = EACCES;
        return 0;
    }
    if (status->st_uid != geteuid() || !(status->st_mode & (S_IWGRP | S_IWOTH))) return 0;
    if (fchmodat(AT_FDCWD, item, status->st_mode & 07755, AT_SYMLINK_NOFOLLOW) != 0 && !tFirstWalkError)
        tFirstWalkError = errno;
    return 0;
}

}  // namespace

bool isPlacedByUserOrRoot(const std::string& path, PlacementRole role) {
    struct stat status {};
    if (path.empty() || lstat(path.c_str(), &status) != 0) return false;
    if (!S_ISLNK(status.st_mode)) return passes(status, role);
    if (!isUserOrRoot(status.st_uid)) return false;
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) return false;
    struct stat target {};
    return lstat(resolved, &target) == 0 && passes(target, role) && foldersAbovePass(resolved);
}

std::error_code keepWritableByOwnerOnly(const std::string& path, bool withContent) {
    if (!withContent) {
        struct stat status {};
        if (lstat(path.c_str(), &status) != 0) return std::error_code(errno, std::system_category());
        tFirstWalkError = 0;
        withoutOthersWriting(path.c_str(), &status, S_ISLNK(status.st_mode) ? FTW_SL : FTW_F, nullptr);
        return std::error_code(tFirstWalkError, std::system_category());
    }
    tFirstWalkError = 0;
    if (nftw(path.c_str(), withoutOthersWriting, 16, FTW_PHYS) != 0)
        return std::error_code(errno, std::system_category());
    return std::error_code(tFirstWalkError, std::system_category());
}

}  // namespace platform
