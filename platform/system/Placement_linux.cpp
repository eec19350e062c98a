#include "platform/system/Placement.h"

#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform {
namespace {

bool isUserOrRoot(uid_t owner) { return owner == geteuid() || owner == 0; }

std::mutex& nameServiceSwitchMutex() {
    static std::mutex mutex;
    return mutex;
}

std::string& nameServiceSwitchForTesting() {
    static std::string path;
    return path;
}

std::string& shadowGroupFileForTesting() {
    static std::string path;
    return path;
}

// The file at `path` or, when the tests gave one, theirs.
std::string configurationPath(std::string& forTesting, const char* path) {
    std::lock_guard<std::mutex> lock(nameServiceSwitchMutex());
    return forTesting.empty() ? std::string(path) : forTesting;
}

// The whole of a small configuration file; an errno-style number.
int readConfiguration(const std::string& path, std::string& text) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno;
    struct stat status {};
    int error = fstat(fd, &status) != 0 ? errno : S_ISREG(status.st_mode) ? 0 : EINVAL;
    char buffer[4096];
    while (!error) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) error = errno;
        if (got <= 0) break;
        text.append(buffer, static_cast<size_t>(got));
        if (text.size() > (1u << 20)) error = EFBIG;  // no configuration is this large
    }
    close(fd);
    return error;
}

// The databases whose sources decide who holds a group: the users with their primary groups,
// the groups with their members, the groups a login gives (the "group" line's sources when it
// has no line of its own), and what "compat" defers its "+" and "-" entries to.
// The shadow group database ("gshadow") names further members and the group's administrators.
const char* const kReadDatabases[] = {"passwd", "group", "initgroups", "passwd_compat", "group_compat", "gshadow"};

// The sources each line of those databases names, line by line, read as the C library reads
// the name service switch: a database's name ends at a space or a colon, and the spaces and
// colons after it are skipped; a source ends at a space or an opening bracket; a NUL ends the
// line. The C library reads the last line of a database, and an unterminated last line only
// before version 2.33; it has ended a line at "#" before 2.33 and reads "#" and what follows
// as sources since: every such reading is counted here, so every line of a database counts,
// words after "#" included. Nothing when actions in brackets do not parse, where the C
// library drops the whole file.
using NameServiceSwitch = std::vector<std::pair<std::string, std::vector<std::string>>>;

bool isSwitchSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool equalsIgnoringCase(const std::string& word, const char* expected) {
    return strcasecmp(word.c_str(), expected) == 0;
}

// The actions of one source, `[` already read: `!`? status `=` action, repeated, up to `]`.
bool skipActions(const std::string& line, size_t& at) {
    auto skipSpaces = [&] {
        while (at < line.size() && isSwitchSpace(line[at])) ++at;
    };
    auto word = [&] {
        const size_t first = at;
        while (at < line.size() && !isSwitchSpace(line[at]) && line[at] != '=' && line[at] != ']') ++at;
        return line.substr(first, at - first);
    };
    skipSpaces();
    do {
        if (at < line.size() && line[at] == '!') ++at;
        const std::string status = word();
        bool known = false;
        for (const char* name : {"SUCCESS", "UNAVAIL", "NOTFOUND", "TRYAGAIN"})
            known |= equalsIgnoringCase(status, name);
        if (!known) return false;
        skipSpaces();
        if (at >= line.size() || line[at] != '=') return false;
        ++at;
        skipSpaces();
        const std::string action = word();
        if (!equalsIgnoringCase(action, "RETURN") && !equalsIgnoringCase(action, "CONTINUE") &&
            !equalsIgnoringCase(action, "MERGE")) {
            return false;
        }
        skipSpaces();
    } while (at < line.size() && line[at] != ']');
    if (at >= line.size()) return false;
    ++at;
    return true;
}

std::optional<NameServiceSwitch> parseNameServiceSwitch(const std::string& text) {
    NameServiceSwitch lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        line = line.substr(0, line.find('\0'));
        size_t at = 0;
        while (at < line.size() && isSwitchSpace(line[at])) ++at;
        const size_t nameStart = at;
        while (at < line.size() && !isSwitchSpace(line[at]) && line[at] != ':') ++at;
        // The name alone, at the end of the file, is no line: the C library skips it.
        if (at == nameStart || (at == line.size() && end == text.size())) continue;
        const std::string name = line.substr(nameStart, at - nameStart);
        bool read = false;
        for (const char* database : kReadDatabases) read |= name == database;
        if (!read) continue;
        while (at < line.size() && (isSwitchSpace(line[at]) || line[at] == ':')) ++at;
        std::vector<std::string> sources;
        for (;;) {
            while (at < line.size() && isSwitchSpace(line[at])) ++at;
            if (at >= line.size()) break;
            const size_t sourceStart = at;
            while (at < line.size() && !isSwitchSpace(line[at]) && line[at] != '[') ++at;
            if (at == sourceStart) return std::nullopt;  // actions without a source
            sources.push_back(line.substr(sourceStart, at - sourceStart));
            while (at < line.size() && isSwitchSpace(line[at])) ++at;
            if (at < line.size() && line[at] == '[' && !skipActions(line, ++at)) return std::nullopt;
        }
        lines.emplace_back(name, std::move(sources));
    }
    return lines;
}

// The name service switch, or nothing when it could not be read whole (then what the
// C library of another process reads is not known). Without a file, no database has a line.
std::optional<NameServiceSwitch> readNameServiceSwitch() {
    const std::string path = configurationPath(nameServiceSwitchForTesting(), "/etc/nsswitch.conf");
    std::string text;
    if (const int error = readConfiguration(path, text))
        return error == ENOENT ? std::optional<NameServiceSwitch>(NameServiceSwitch()) : std::nullopt;
    return parseNameServiceSwitch(text);
}

// The sources that give every entry of their database when walked, and whose entries a walk
// and a login see alike: the files, and systemd's records. Any other (LDAP, sssd, NIS, a
// directory with enumeration off, one the walk gives up on) may hold entries the walk never
// meets, and the C library ends a walk normally when such a source fails. "compat" reads the
// files and defers its "+" and "-" entries to its own database's sources ("nis" without a
// line): it lists everything when they do.
bool isListingSource(const std::string& source) { return source == "files" || source == "systemd"; }

// The sources of every line of `database`; `byDefault` when it has none. An empty list
// stands for a line that names nothing, which lists nothing a login could be checked
// against.
std::vector<std::vector<std::string>> linesOf(const NameServiceSwitch& lines, const std::string& database,
                                              std::vector<std::string> byDefault) {
    std::vector<std::vector<std::string>> found;
    for (const auto& line : lines) {
        if (line.first == database) found.push_back(line.second.empty() ? std::vector<std::string>{""} : line.second);
    }
    if (found.empty()) found.push_back(std::move(byDefault));
    return found;
}

// Whether every source of every line of `database` (`byDefault` without one) lists its
// database whole; "compat" when `compatDatabase` does ("nis" without a line of its own).
bool listsWhole(const NameServiceSwitch& lines, const std::string& database, std::vector<std::string> byDefault,
                const std::string& compatDatabase) {
    for (const std::vector<std::string>& sources : linesOf(lines, database, std::move(byDefault))) {
        for (const std::string& source : sources) {
            if (isListingSource(source)) continue;
            if (source != "compat" || compatDatabase.empty() ||
                !listsWhole(lines, compatDatabase, {"nis"}, std::string())) {
                return false;
            }
        }
    }
    return true;
}

// Whether walks of the password and group databases meet every user and every group entry
// a login of another user may take a group from. Without a line, the C library reads "files"
// (built without the old NIS support, as distributions build it). A login gathers its groups
// from the "initgroups" line when there is one: its sources must then be among the "group"
// line's, which the walk reads.
bool nameServicesListWhole(const NameServiceSwitch& lines) {
    if (!listsWhole(lines, "passwd", {"files"}, "passwd_compat") ||
        !listsWhole(lines, "group", {"files"}, "group_compat") || !listsWhole(lines, "gshadow", {"files"}, ""))
        return false;
    bool hasInitgroups = false;
    for (const auto& line : lines) hasInitgroups |= line.first == "initgroups";
    if (!hasInitgroups) return true;
    if (!listsWhole(lines, "initgroups", {}, "group_compat")) return false;
    const std::vector<std::vector<std::string>> groupLines = linesOf(lines, "group", {"files"});
    for (const std::vector<std::string>& sources : linesOf(lines, "initgroups", {})) {
        for (const std::string& source : sources) {
            for (const std::vector<std::string>& groupSources : groupLines) {
                if (std::find(groupSources.begin(), groupSources.end(), source) == groupSources.end()) return false;
            }
        }
    }
    return true;
}

// The password and group databases are walked one entry at a time through state the
// C library keeps for the whole process: one walk at a time.
std::mutex& walkingMutex() {
    static std::mutex mutex;
    return mutex;
}

// Walks a database one entry at a time with `next` (getpwent_r, getgrent_r), handing each
// entry to `visit` until it answers false. False when the walk failed part-way.
template <typename Entry, typename Next, typename Visit>
bool walkEntries(Next next, Visit visit) {
    std::vector<char> buffer(16384);
    Entry entry{};
    Entry* found = nullptr;
    for (;;) {
        const int error = next(&entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 4);
            continue;
        }
        if (error == ENOENT || (error == 0 && !found)) return true;
        if (error != 0) return false;
        if (!visit(*found)) return true;
    }
}

// Whether another user than `owner` has `group` as primary group; a walk that fails part-way
// counts as finding one.
bool anotherUserHasPrimaryGroup(uid_t owner, gid_t group) {
    bool another = false;
    setpwent();
    const bool whole = walkEntries<passwd>(getpwent_r, [&](const passwd& user) {
        another = user.pw_gid == group && user.pw_uid != owner;
        return !another;
    });
    endpwent();
    return another || !whole;
}

// Whether a shadow group password lets nobody in who is not a member: empty (the login then
// refuses anyone it does not list) or locked with "!" or "*". Anything else may be a password
// some other user was told, with which newgrp lets them into the group.
bool isLockedGroupPassword(const std::string& password) {
    return password.empty() || password[0] == '!' || password[0] == '*';
}

// Whether every entry of the group database with the id `group` is named `ownerName` and
// lists no member but that user: every entry, as a login gathers its groups from all of
// them, not only from the first, where a lookup by id stops. False when there is none, or the
// walk fails part-way.
bool onlyTheOwnerIsListedIn(const std::string& ownerName, gid_t group) {
    bool listed = false;
    bool another = false;
    setgrent();
    const bool whole = walkEntries<struct group>(getgrent_r, [&](const struct group& entry) {
        if (entry.gr_gid != group) return true;
        listed = true;
        another = ownerName != entry.gr_name;
        for (char** member = entry.gr_mem; member && *member && !another; ++member) another = ownerName != *member;
        return !another;
    });
    endgrent();
    return whole && listed && !another;
}

// Whether a comma-separated list of user names names nobody but `ownerName`.
bool namesOnly(const std::string& list, const std::string& ownerName) {
    for (size_t start = 0; start <= list.size();) {
        size_t end = list.find(',', start);
        if (end == std::string::npos) end = list.size();
        std::string name = list.substr(start, end - start);
        const size_t first = name.find_first_not_of(" \t");
        name =
            first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of(" \t") - first + 1);
        if (!name.empty() && name != ownerName) return false;
        start = end + 1;
    }
    return true;
}

// Whether one line of the shadow group file ("name:password:administrators:members") leaves
// the group `ownerName` to its owner: nobody else a member, nobody else an administrator (who
// may add anyone, herself included), and a password nobody else could give. Lines of other
// groups, blank lines and comments leave it so; a line of the group the file cannot be read
// as does not.
bool shadowLineLeavesGroupToOwner(const std::string& line, const std::string& ownerName) {
    const size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') return true;
    std::vector<std::string> fields;
    for (size_t at = start; at <= line.size();) {
        size_t end = line.find(':', at);
        if (end == std::string::npos) end = line.size();
        fields.push_back(line.substr(at, end - at));
        at = end + 1;
    }
    if (fields[0] != ownerName) return true;
    return fields.size() >= 4 && isLockedGroupPassword(fields[1]) && namesOnly(fields[2], ownerName) &&
           namesOnly(fields[3], ownerName);
}

// Whether the shadow group file, which the login (sg, newgrp) and gpasswd read beside the
// group database, lets nobody but the owner into the group `ownerName`. Without the file
// nobody is listed there. A file this process may not read (only root and the "shadow" group
// may, as a rule) leaves its members unknown: then no, for a member nobody can see must not
// make an item others write to pass. Read a line at a time, so its size costs nothing.
bool shadowGroupFileLeavesGroupToOwner(const std::string& ownerName) {
    const std::string path = configurationPath(shadowGroupFileForTesting(), "/etc/gshadow");
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT;
    struct stat status {};
    bool leaves = fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    std::string line;
    char buffer[4096];
    while (leaves) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) leaves = false;
        if (got <= 0) break;
        for (ssize_t i = 0; i < got && leaves; ++i) {
            if (buffer[i] != '\n') {
                line.push_back(buffer[i]);
                leaves = line.size() <= (1u << 20);  // no group's line is this long
                continue;
            }
            leaves = shadowLineLeavesGroupToOwner(line, ownerName);
            line.clear();
        }
    }
    close(fd);
    return leaves && shadowLineLeavesGroupToOwner(line, ownerName);
}

// Whether the group is the owner's own: named after the owner, and no other user is in it,
// neither listed as a member nor having it as primary group (a member the group database
// never lists, who writes to the group's items all the same). Known only where walks list
// both databases whole.
bool isOwnersOwnGroup(uid_t owner, gid_t group) {
    const std::optional<NameServiceSwitch> lines = readNameServiceSwitch();
    if (!lines || !nameServicesListWhole(*lines)) return false;
    std::vector<char> buffer(16384);
    passwd user{};
    passwd* userFound = nullptr;
    if (getpwuid_r(owner, &user, buffer.data(), buffer.size(), &userFound) != 0 || !userFound) return false;
    const std::string ownerName = userFound->pw_name;
    std::lock_guard<std::mutex> lock(walkingMutex());
    return onlyTheOwnerIsListedIn(ownerName, group) && !anotherUserHasPrimaryGroup(owner, group) &&
           shadowGroupFileLeavesGroupToOwner(ownerName);
}

bool isTrustedGroup(uid_t owner, gid_t group) { return group == 0 || isOwnersOwnGroup(owner, group); }

class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : mFd(fd) {}
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor(Descriptor&& other) noexcept : mFd(other.release()) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        if (this != &other) {
            reset();
            mFd = other.release();
        }
        return *this;
    }
    int get() const { return mFd; }
    int release() {
        const int fd = mFd;
        mFd = -1;
        return fd;
    }
    void reset() {
        if (mFd >= 0) close(mFd);
        mFd = -1;
    }

private:
    int mFd = -1;
};

const char kAccessAclAttribute[] = "system.posix_acl_access";

std::mutex& aclForTestingMutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<std::string>& aclForTesting() {
    static std::optional<std::string> bytes;
    return bytes;
}

// The item's access control list as the kernel keeps it; ENODATA when it has none (or its
// file system keeps none), 0 when read, or the error that kept it from being read.
int readAccessAcl(int fd, std::vector<char>& acl) {
    {
        std::lock_guard<std::mutex> lock(aclForTestingMutex());
        if (const std::optional<std::string>& bytes = aclForTesting()) {
            acl.assign(bytes->begin(), bytes->end());
            return 0;
        }
    }
    acl.resize(256);
    for (int attempt = 0; attempt < 4; ++attempt) {
        ssize_t length = fgetxattr(fd, kAccessAclAttribute, acl.data(), acl.size());
        // A descriptor opened for the path alone gives no attributes on older kernels: its
        // entry in /proc leads to the very same item.
        if (length < 0 && errno == EBADF) {
            const std::string self = "/proc/self/fd/" + std::to_string(fd);
            length = getxattr(self.c_str(), kAccessAclAttribute, acl.data(), acl.size());
        }
        if (length >= 0) {
            acl.resize(static_cast<size_t>(length));
            return 0;
        }
        if (errno == ENODATA || errno == ENOTSUP) return ENODATA;
        if (errno != ERANGE) return errno;
        acl.resize(acl.size() * 4);
    }
    return ERANGE;
}

// The kernel's tags and permission bits.
constexpr uint16_t kUserObject = 0x01, kUser = 0x02, kGroupObject = 0x04, kGroup = 0x08, kMask = 0x10, kOther = 0x20;
constexpr uint16_t kWrite = 0x02, kAllPermissions = 0x07;

struct AclEntry {
    uint16_t tag;
    uint16_t permissions;
    uint32_t id;
};

// The entries of a list in the kernel's layout (a little-endian version, 2, then entries of a
// 16-bit tag, a 16-bit permission set and a 32-bit id), or nothing when the kernel would
// refuse to set such a list: it must hold the owner, named users, owning group, named
// groups, mask and others in that order, the owner, owning group and others once each, at
// most one mask and one wherever a named entry is, and permissions within read, write and
// execute. Named entries must also come in ascending order of their ids, each once, as the
// system's tools write them. A file system may hand back anything (FUSE), and the kernel
// reads a list in order (a named entry is bounded by the first mask after it): only a list
// it would have set is read the same way here.
std::optional<std::vector<AclEntry>> parseAccessAcl(const std::vector<char>& acl) {
    auto little16 = [&](size_t at) {
        return static_cast<uint16_t>(static_cast<uint8_t>(acl[at]) | static_cast<uint8_t>(acl[at + 1]) << 8);
    };
    auto little32 = [&](size_t at) {
        return static_cast<uint32_t>(little16(at)) | static_cast<uint32_t>(little16(at + 2)) << 16;
    };
    if (acl.size() < 4 || (acl.size() - 4) % 8 != 0 || little32(0) != 2) return std::nullopt;
    // The part of the list reached: the kind of entry that may come next, or the end.
    enum : int { Owner, Users, Groups, Others, End };
    int position = Owner;
    bool named = false;
    // The id of the named entry before, within the users or the groups; -1 before the first.
    int64_t lastId = -1;
    std::vector<AclEntry> entries;
    for (size_t at = 4; at < acl.size(); at += 8) {
        const AclEntry entry{little16(at), little16(at + 2), little32(at + 4)};
        if (entry.permissions & ~kAllPermissions) return std::nullopt;
        const bool isNamed = entry.tag == kUser || entry.tag == kGroup;
        if (isNamed) {
            if (static_cast<int64_t>(entry.id) <= lastId) return std::nullopt;
            lastId = entry.id;
            named = true;
        }
        switch (entry.tag) {
            case kUserObject:
                if (position != Owner) return std::nullopt;
                position = Users;
                break;
            case kUser:
                if (position != Users) return std::nullopt;
                break;
            case kGroupObject:
                if (position != Users) return std::nullopt;
                position = Groups;
                lastId = -1;
                break;
            case kGroup:
                if (position != Groups) return std::nullopt;
                break;
            case kMask:
                if (position != Groups) return std::nullopt;
                position = Others;
                break;
            case kOther:
                if (position != Others && !(position == Groups && !named)) return std::nullopt;
                position = End;
                break;
            default: return std::nullopt;
        }
        entries.push_back(entry);
    }
    if (position != End) return std::nullopt;
    return entries;
}

// Whether the list lets a user other than the owner, root and this user write: a named
// entry or the owning group (under the mask), or others.
bool aclLetsOthersWrite(const struct stat& status, const std::vector<AclEntry>& entries) {
    uint16_t mask = kAllPermissions;
    for (const AclEntry& entry : entries) {
        if (entry.tag == kMask) mask = entry.permissions;
    }
    for (const AclEntry& entry : entries) {
        if (entry.tag == kOther && (entry.permissions & kWrite)) return true;
        if (!(entry.permissions & mask & kWrite)) continue;
        if (entry.tag == kUser && entry.id != status.st_uid && entry.id != 0 && entry.id != geteuid()) return true;
        if (entry.tag == kGroup && !isTrustedGroup(status.st_uid, static_cast<gid_t>(entry.id))) return true;
        if (entry.tag == kGroupObject && !isTrustedGroup(status.st_uid, status.st_gid)) return true;
    }
    return false;
}

// The rule for an item that is not a link, open at `fd`.
bool passes(int fd, const struct stat& status, PlacementRole role) {
    if (!isUserOrRoot(status.st_uid)) return false;
    if (role == PlacementRole::Holder) {
        if (!S_ISDIR(status.st_mode)) return false;
        if (status.st_mode & S_ISVTX) return true;
    }
    if (status.st_mode & S_IWOTH) return false;
    std::vector<char> acl;
    const int read = readAccessAcl(fd, acl);
    if (read == ENODATA) return !(status.st_mode & S_IWGRP) || isTrustedGroup(status.st_uid, status.st_gid);
    if (read != 0) return false;
    const std::optional<std::vector<AclEntry>> entries = parseAccessAcl(acl);
    return entries && !aclLetsOthersWrite(status, *entries);
}

const int kMaxLinks = 40;

std::string linkTarget(int fd) {
    std::vector<char> buffer(256);
    for (;;) {
        const ssize_t length = readlinkat(fd, "", buffer.data(), buffer.size());
        if (length < 0) return {};
        if (static_cast<size_t>(length) < buffer.size()) return std::string(buffer.data(), static_cast<size_t>(length));
        buffer.resize(buffer.size() * 2);
    }
}

// Puts the names of `path` before those still to walk; "." and empty names go.
void pushNames(const std::string& path, std::vector<std::string>& reversedNames) {
    std::vector<std::string> names;
    size_t start = 0;
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        std::string name = path.substr(start, slash - start);
        if (!name.empty() && name != ".") names.push_back(std::move(name));
        start = slash + 1;
    }
    reversedNames.insert(reversedNames.end(), names.rbegin(), names.rend());
}

int openRoot(Descriptor& root) {
    root = Descriptor(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    return root.get() < 0 ? errno : 0;
}

// Walks from `/` to the item one name at a time, every folder passed through judged as a
// holder when it is entered, and judges the item as `role`. An errno-style number.
int walkToPlaced(const std::string& path, PlacementRole role, Descriptor& item) {
    if (path.empty() || path.find('\0') != std::string::npos) return ENOENT;
    std::string absolute = path;
    if (absolute[0] != '/') {
        char here[PATH_MAX];
        if (!getcwd(here, sizeof here)) return errno;
        absolute = std::string(here) + "/" + path;
    }
    std::vector<std::string> names;  // the last one is walked first
    pushNames(absolute, names);
    Descriptor current;
    if (int error = openRoot(current)) return error;
    struct stat status {};
    if (fstat(current.get(), &status) != 0) return errno;
    int links = 0;
    while (!names.empty()) {
        // The folder about to be walked through must be one only the user or root could change.
        if (!passes(current.get(), status, PlacementRole::Holder)) return EPERM;
        const std::string name = std::move(names.back());
        names.pop_back();
        Descriptor next(openat(current.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) return errno;
        struct stat nextStatus {};
        if (fstat(next.get(), &nextStatus) != 0) return errno;
        if (S_ISLNK(nextStatus.st_mode)) {
            if (!isUserOrRoot(nextStatus.st_uid)) return EPERM;
            if (++links > kMaxLinks) return ELOOP;
            const std::string target = linkTarget(next.get());
            if (target.empty()) return ENOENT;
            pushNames(target, names);
            if (target[0] == '/') {
                if (int error = openRoot(current)) return error;
                if (fstat(current.get(), &status) != 0) return errno;
            }
            continue;
        }
        if (!names.empty() && !S_ISDIR(nextStatus.st_mode)) return ENOTDIR;
        current = std::move(next);
        status = nextStatus;
    }
    if (!passes(current.get(), status, role)) return EPERM;
    item = std::move(current);
    return 0;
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
    Descriptor item;
    return walkToPlaced(path, role, item) == 0;
}

std::error_code openPlacedByUserOrRoot(const std::string& path, PlacementRole role, int& descriptor) {
    Descriptor item;
    if (int error = walkToPlaced(path, role, item)) return std::error_code(error, std::system_category());
    descriptor = item.release();
    return {};
}

bool isItemPlacedByUserOrRoot(int descriptor, PlacementRole role) {
    struct stat status {};
    if (descriptor < 0 || fstat(descriptor, &status) != 0 || S_ISLNK(status.st_mode)) return false;
    return passes(descriptor, status, role);
}

void setNameServiceSwitchFileForTesting(std::string path) {
    std::lock_guard<std::mutex> lock(nameServiceSwitchMutex());
    nameServiceSwitchForTesting() = std::move(path);
}

void setAccessAclForTesting(std::optional<std::string> bytes) {
    std::lock_guard<std::mutex> lock(aclForTestingMutex());
    aclForTesting() = std::move(bytes);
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

void setShadowGroupFileForTesting(std::string path) {
    std::lock_guard<std::mutex> lock(nameServiceSwitchMutex());
    shadowGroupFileForTesting() = std::move(path);
}

}  // namespace platform
