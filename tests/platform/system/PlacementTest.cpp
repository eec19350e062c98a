// Who could have placed an item: real items in a private folder, given their owner, group
// and mode as root can (the tests run as root, so "the user" is root here and another user is
// "nobody").

#include "platform/system/Placement.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/Process.h"
#include "tests/platform/system/support/TestEnvironment.h"

namespace fs = std::filesystem;
using platform::PlacementRole;

namespace {

const uid_t kNobody = 65534;
const gid_t kStaffGroup = 50;  // a group other users may be members of

void setOwner(const std::string& path, uid_t owner, gid_t group) { ASSERT_EQ(lchown(path.c_str(), owner, group), 0); }
void setMode(const std::string& path, mode_t mode) { ASSERT_EQ(chmod(path.c_str(), mode), 0); }

// An access control list entry as the kernel keeps it; the tags and permission bits are the
// kernel's.
struct AclEntry {
    uint16_t tag;
    uint16_t permissions;
    uint32_t id;
};
const uint16_t kUserObject = 0x01, kNamedUser = 0x02, kGroupObject = 0x04, kNamedGroup = 0x08, kMask = 0x10,
               kOther = 0x20;
const uint32_t kNoId = 0xffffffff;

// A list in the kernel's layout: the version, then the entries as they are given.
std::string aclBytes(const std::vector<AclEntry>& entries) {
    std::string bytes;
    auto put = [&](uint32_t value, int size) {
        for (int i = 0; i < size; ++i) bytes.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    };
    put(2, 4);
    for (const AclEntry& entry : entries) {
        put(entry.tag, 2);
        put(entry.permissions, 2);
        put(entry.id, 4);
    }
    return bytes;
}

// Gives the item an access control list (setfacl's work, without the tool). The entries go in
// the kernel's order: owner, named users, owning group, named groups, mask, others. The
// mode's group bits become the mask.
void setAcl(const std::string& path, const std::vector<AclEntry>& entries) {
    const std::string bytes = aclBytes(entries);
    ASSERT_EQ(setxattr(path.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0), 0)
        << path << ": " << std::strerror(errno);
}

TEST(PlacementTest, OnlyItemsNobodyButTheUserOrRootCouldChangePass) {
    struct Case {
        const char* name;
        // Makes the item judged, `item` below `root`.
        std::function<void(const std::string& root, const std::string& item)> make;
        bool asHolder;
        bool asItem;
    };
    auto folder = [](mode_t mode, uid_t owner = 0, gid_t group = 0) {
        return [=](const std::string&, const std::string& item) {
            fs::create_directory(item);
            setOwner(item, owner, group);
            setMode(item, mode);
        };
    };
    auto file = [](mode_t mode, uid_t owner = 0, gid_t group = 0) {
        return [=](const std::string&, const std::string& item) {
            std::ofstream(item) << "x";
            setOwner(item, owner, group);
            setMode(item, mode);
        };
    };
    // A link of `owner` to a bundle-like folder of mode `targetMode` in a folder of mode `holderMode`.
    auto link = [](uid_t owner, mode_t targetMode, mode_t holderMode, uid_t targetOwner = 0) {
        return [=](const std::string& root, const std::string& item) {
            const std::string holder = root + "/elsewhere";
            fs::create_directory(holder);
            setMode(holder, holderMode);
            fs::create_directory(holder + "/Target.app");
            setOwner(holder + "/Target.app", targetOwner, 0);
            setMode(holder + "/Target.app", targetMode);
            fs::create_directory_symlink(holder + "/Target.app", item);
            setOwner(item, owner, owner);
        };
    };
    // `make` in a parent (the test's folder) of that owner, group and mode.
    using Make = std::function<void(const std::string& root, const std::string& item)>;
    auto under = [](mode_t mode, uid_t owner, gid_t group, Make inner) {
        return [=](const std::string& root, const std::string& item) {
            inner(root, item);
            setOwner(root, owner, group);
            setMode(root, mode);
        };
    };
    auto withAcl = [](Make inner, std::vector<AclEntry> entries) {
        return [=](const std::string& root, const std::string& item) {
            inner(root, item);
            setAcl(item, entries);
        };
    };
    // Another user's write in the list; the mask (the mode's group bits) lets it through.
    const std::vector<AclEntry> otherUserWrites = {{kUserObject, 7, kNoId},
                                                   {kNamedUser, 7, 54321},
                                                   {kGroupObject, 5, kNoId},
                                                   {kMask, 7, kNoId},
                                                   {kOther, 5, kNoId}};
    const std::vector<AclEntry> otherUserMasked = {{kUserObject, 7, kNoId},
                                                   {kNamedUser, 7, 54321},
                                                   {kGroupObject, 5, kNoId},
                                                   {kMask, 5, kNoId},
                                                   {kOther, 5, kNoId}};
    const std::vector<AclEntry> sharedGroupWrites = {{kUserObject, 7, kNoId},
                                                     {kGroupObject, 7, kNoId},
                                                     {kNamedGroup, 7, kStaffGroup},
                                                     {kMask, 7, kNoId},
                                                     {kOther, 5, kNoId}};
    // Only root may write, yet the mask shows in the mode as the group's write.
    const std::vector<AclEntry> onlyRootWrites = {
        {kUserObject, 7, kNoId}, {kNamedUser, 7, 0}, {kGroupObject, 5, kNoId}, {kMask, 7, kNoId}, {kOther, 5, kNoId}};
    const std::vector<Case> cases = {
        {"root's folder 0755", folder(0755), true, true},
        {"root's file 0644", file(0644), false, true},
        {"group-writable, root's group", folder(0775), true, true},
        {"group-writable, a shared group (2775 root:staff)", folder(02775, 0, kStaffGroup), false, false},
        {"group-writable file, a shared group", file(0664, 0, kStaffGroup), false, false},
        {"world-writable", folder(0777), false, false},
        {"world-writable file", file(0666), false, false},
        {"world-writable with the sticky bit (1777)", folder(01777), true, false},
        {"shared group with the sticky bit (3775 root:staff)", folder(03775, 0, kStaffGroup), true, false},
        {"another user's folder 0755", folder(0755, kNobody, kNobody), false, false},
        {"another user's sticky folder 1777", folder(01777, kNobody, kNobody), false, false},
        {"nothing there", [](const std::string&, const std::string&) {}, false, false},
        {"root's link to a private folder", link(0, 0755, 0755), true, true},
        {"root's link to a folder in a sticky folder", link(0, 0755, 01777), true, true},
        {"root's link to a world-writable folder", link(0, 0777, 0755), false, false},
        {"root's link to a folder in a world-writable folder", link(0, 0755, 0777), false, false},
        {"root's link to another user's folder", link(0, 0755, 0755, kNobody), false, false},
        {"another user's link to a private folder", link(kNobody, 0755, 0755), false, false},
        {"root's folder 0755, its list lets another user write", withAcl(folder(0755), otherUserWrites), false, false},
        {"root's folder, another user's write masked off", withAcl(folder(0755), otherUserMasked), true, true},
        {"root's file, its list lets another user write", withAcl(file(0644), otherUserWrites), false, false},
        {"root's group's folder, its list lets a shared group write", withAcl(folder(0775), sharedGroupWrites), false,
         false},
        {"a shared group's folder whose list lets only root write",
         withAcl(folder(0755, 0, kStaffGroup), onlyRootWrites), true, true},
        {"a shared group's folder whose list lets the group write",
         withAcl(folder(0755, 0, kStaffGroup), sharedGroupWrites), false, false},
        // Whoever may write to a folder could rename what it holds.
        {"0755 in a 2775 root:staff folder", under(02775, 0, kStaffGroup, folder(0755)), false, false},
        {"0755 in a sticky 3775 root:staff folder", under(03775, 0, kStaffGroup, folder(0755)), true, true},
        {"0755 in a folder whose list lets another user write",
         [=](const std::string& root, const std::string& item) {
             folder(0755)(root, item);
             setAcl(root, otherUserWrites);
         },
         false, false},
        {"0755 in another user's folder", under(0755, kNobody, kNobody, folder(0755)), false, false},
        {"root's link in a 2775 root:staff folder", under(02775, 0, kStaffGroup, link(0, 0755, 0755)), false, false},
        {"root's link to nothing",
         [](const std::string& root, const std::string& item) {
             fs::create_directory_symlink(root + "/missing", item);
         },
         false, false},
    };
    // The rows judge every folder up to `/`: the test's own folders must pass to begin with.
    ASSERT_TRUE(platform::isPlacedByUserOrRoot(fs::temp_directory_path(), PlacementRole::Holder))
        << fs::temp_directory_path() << " or a folder above it is one another user could change";
    for (const Case& c : cases) {
        testing_support::TestFolder root;
        const std::string item = root / "Item.app";
        c.make(root.path(), item);
        EXPECT_EQ(platform::isPlacedByUserOrRoot(item, PlacementRole::Holder), c.asHolder) << c.name;
        EXPECT_EQ(platform::isPlacedByUserOrRoot(item, PlacementRole::Item), c.asItem) << c.name;
    }
    EXPECT_FALSE(platform::isPlacedByUserOrRoot("", PlacementRole::Item));
}

// What this user has just prepared is made to pass, links and what they lead to untouched.
TEST(PlacementTest, KeepingATreeWritableByItsOwnerOnly) {
    testing_support::TestFolder root;
    const std::string app = root.makeFolder("Halvo.app/Contents/MacOS");
    root.write("Halvo.app/Contents/Info.plist", "x");
    root.write("Halvo.app/Contents/MacOS/Halvo", "x");
    const std::string outside = root.write("outside", "x");
    fs::create_symlink(outside, root / "Halvo.app/Contents/link");
    setMode(outside, 0666);
    for (const char* part : {"Halvo.app", "Halvo.app/Contents", "Halvo.app/Contents/MacOS"})
        setMode(root / part, 02777);
    setMode(root / "Halvo.app/Contents/Info.plist", 0664);
    setMode(root / "Halvo.app/Contents/MacOS/Halvo", 0777);

    ASSERT_FALSE(platform::keepWritableByOwnerOnly(root / "Halvo.app", true));
    EXPECT_EQ(testing_support::modeOf(root / "Halvo.app"), 02755u);
    EXPECT_EQ(testing_support::modeOf(root / "Halvo.app/Contents/MacOS"), 02755u);
    EXPECT_EQ(testing_support::modeOf(root / "Halvo.app/Contents/Info.plist"), 0644u);
    EXPECT_EQ(testing_support::modeOf(root / "Halvo.app/Contents/MacOS/Halvo"), 0755u);
    EXPECT_EQ(testing_support::modeOf(outside), 0666u) << "a link is not followed";
    for (const char* part :
         {"Halvo.app", "Halvo.app/Contents", "Halvo.app/Contents/MacOS", "Halvo.app/Contents/Info.plist"}) {
        EXPECT_TRUE(platform::isPlacedByUserOrRoot(root / part, PlacementRole::Item)) << part;
    }
    EXPECT_EQ(platform::keepWritableByOwnerOnly(root / "missing", true), std::errc::no_such_file_or_directory);

    // Another user's item is left as it is; without its content only the item itself changes.
    const std::string shared = root.makeFolder("shared");
    const std::string theirs = root.write("shared/theirs", "x");
    const std::string ours = root.write("shared/ours", "x");
    setOwner(theirs, kNobody, kNobody);
    setMode(theirs, 0666);
    setMode(ours, 0666);
    setMode(shared, 02775);
    ASSERT_FALSE(platform::keepWritableByOwnerOnly(shared, false));
    EXPECT_EQ(testing_support::modeOf(shared), 02755u);
    EXPECT_EQ(testing_support::modeOf(ours), 0666u);
    ASSERT_FALSE(platform::keepWritableByOwnerOnly(shared, true));
    EXPECT_EQ(testing_support::modeOf(ours), 0644u);
    EXPECT_EQ(testing_support::modeOf(theirs), 0666u);
}

// The walk hands over the item it judged, and says why when it judged none.
TEST(PlacementTest, OpeningGivesTheItemJudgedOrWhyNot) {
    testing_support::TestFolder root;
    const std::string app = root.makeFolder("Halvo.app");
    const std::string file = root.write("file", "x");
    const std::string shared = root.makeFolder("shared/Halvo.app");
    setOwner(root / "shared", 0, kStaffGroup);
    setMode(root / "shared", 02775);
    fs::create_symlink(root / "loop", root / "loop");
    fs::create_directory_symlink(app, root / "theirs");
    setOwner(root / "theirs", kNobody, kNobody);
    struct Case {
        const char* name;
        std::string path;
        std::errc error;
    };
    const Case cases[] = {
        {"nothing there", root / "missing", std::errc::no_such_file_or_directory},
        {"through a file", file + "/x", std::errc::not_a_directory},
        {"in a folder a shared group may change", shared, std::errc::operation_not_permitted},
        {"a link to itself", root / "loop", std::errc::too_many_symbolic_link_levels},
        {"another user's link", root / "theirs", std::errc::operation_not_permitted},
    };
    for (const Case& c : cases) {
        int descriptor = -1;
        EXPECT_EQ(platform::openPlacedByUserOrRoot(c.path, PlacementRole::Holder, descriptor), c.error) << c.name;
        EXPECT_EQ(descriptor, -1) << c.name;
    }

    int descriptor = -1;
    ASSERT_FALSE(platform::openPlacedByUserOrRoot(root / "./Halvo.app/../Halvo.app/", PlacementRole::Item, descriptor));
    struct stat judged {};
    ASSERT_EQ(fstat(descriptor, &judged), 0);
    EXPECT_TRUE(platform::isItemPlacedByUserOrRoot(descriptor, PlacementRole::Item));
    // Another item put in its place later is not what the descriptor leads to.
    fs::rename(app, root / "Moved.app");
    fs::create_directory(app);
    struct stat now {};
    ASSERT_EQ(stat((root / "Moved.app").c_str(), &now), 0);
    EXPECT_EQ(judged.st_ino, now.st_ino);
    setMode(root / "Moved.app", 0777);
    EXPECT_FALSE(platform::isItemPlacedByUserOrRoot(descriptor, PlacementRole::Item));
    close(descriptor);
}

// A file system (FUSE) may hand back any list; the kernel reads one in order, a named entry
// bounded by the first mask after it, and "other" its own. Only a list the kernel would set
// is read at all.
TEST(PlacementTest, AListTheKernelWouldNotSetDoesNotPass) {
    struct Case {
        const char* name;
        std::string bytes;
        bool passes;
    };
    const uint16_t kUnknownTag = 0x40;
    const std::vector<Case> cases = {
        {"owner, group and others only",
         aclBytes({{kUserObject, 7, kNoId}, {kGroupObject, 5, kNoId}, {kOther, 5, kNoId}}), true},
        {"another user's write masked off",
         aclBytes({{kUserObject, 7, kNoId},
                   {kNamedUser, 7, 54321},
                   {kGroupObject, 5, kNoId},
                   {kMask, 5, kNoId},
                   {kOther, 5, kNoId}}),
         true},
        {"the mask before the named group it would bound",
         aclBytes({{kUserObject, 7, kNoId},
                   {kGroupObject, 5, kNoId},
                   {kMask, 5, kNoId},
                   {kNamedGroup, 7, kStaffGroup},
                   {kOther, 5, kNoId}}),
         false},
        {"two masks, the first letting another user write",
         aclBytes({{kUserObject, 7, kNoId},
                   {kNamedUser, 7, 54321},
                   {kGroupObject, 5, kNoId},
                   {kMask, 7, kNoId},
                   {kMask, 5, kNoId},
                   {kOther, 5, kNoId}}),
         false},
        {"others may write though the mode says not",
         aclBytes({{kUserObject, 7, kNoId}, {kGroupObject, 5, kNoId}, {kOther, 7, kNoId}}), false},
        {"an unknown tag",
         aclBytes({{kUserObject, 7, kNoId}, {kGroupObject, 5, kNoId}, {kUnknownTag, 0, kNoId}, {kOther, 5, kNoId}}),
         false},
        {"the owner twice",
         aclBytes({{kUserObject, 7, kNoId}, {kUserObject, 7, kNoId}, {kGroupObject, 5, kNoId}, {kOther, 5, kNoId}}),
         false},
        {"one named user twice",
         aclBytes({{kUserObject, 7, kNoId},
                   {kNamedUser, 7, 0},
                   {kNamedUser, 7, 0},
                   {kGroupObject, 5, kNoId},
                   {kMask, 5, kNoId},
                   {kOther, 5, kNoId}}),
         false},
        {"a named entry without a mask",
         aclBytes({{kUserObject, 7, kNoId}, {kNamedUser, 7, 0}, {kGroupObject, 5, kNoId}, {kOther, 5, kNoId}}), false},
        {"no others", aclBytes({{kUserObject, 7, kNoId}, {kGroupObject, 5, kNoId}}), false},
        {"a permission beyond read, write and execute",
         aclBytes({{kUserObject, 0x17, kNoId}, {kGroupObject, 5, kNoId}, {kOther, 5, kNoId}}), false},
        {"half an entry", aclBytes({{kUserObject, 7, kNoId}, {kGroupObject, 5, kNoId}, {kOther, 5, kNoId}}) + "\x01",
         false},
        {"another version", std::string("\x03\0\0\0", 4) + aclBytes({{kUserObject, 7, kNoId}}).substr(4), false},
    };
    testing_support::TestFolder root;
    const std::string item = root.makeFolder("Item.app");
    setMode(item, 0755);
    const int descriptor = open(item.c_str(), O_PATH | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    for (const Case& c : cases) {
        platform::setAccessAclForTesting(c.bytes);
        EXPECT_EQ(platform::isItemPlacedByUserOrRoot(descriptor, PlacementRole::Item), c.passes) << c.name;
    }
    platform::setAccessAclForTesting(std::nullopt);
    EXPECT_TRUE(platform::isItemPlacedByUserOrRoot(descriptor, PlacementRole::Item));
    close(descriptor);
}

// Runs a program to its end; its exit status, or -1 when it could not be run.
int runProgram(const std::vector<std::string>& arguments) {
    platform::ProcessOptions options;
    options.arguments = arguments;
    platform::ProcessRun run;
    if (platform::Process::run(options, run, std::chrono::seconds(60))) return -1;
    return run.exit.kind == platform::ProcessExit::Kind::Exited ? run.exit.status : -1;
}

// Users made for one test, removed with it whatever happened.
class ScopedUsers {
public:
    ScopedUsers() = default;
    ScopedUsers(const ScopedUsers&) = delete;
    ScopedUsers& operator=(const ScopedUsers&) = delete;
    ~ScopedUsers() {
        for (auto name = mNames.rbegin(); name != mNames.rend(); ++name) {
            runProgram({"userdel", *name});
            runProgram({"groupdel", *name});
        }
    }
    // Adds a user without a home; with an empty `primaryGroup` the user gets a group of its
    // own, of its name.
    bool add(const std::string& name, const std::string& primaryGroup) {
        mNames.push_back(name);
        if (primaryGroup.empty()) return runProgram({"useradd", "-M", "-U", name}) == 0;
        return runProgram({"useradd", "-M", "-N", "-g", primaryGroup, name}) == 0;
    }
    // Adds a group of the id `id`, whether or not another group has it, listing `member`.
    bool addGroup(const std::string& name, gid_t id, const std::string& member) {
        mNames.push_back(name);
        return runProgram({"groupadd", "-o", "-g", std::to_string(id), "-U", member, name}) == 0;
    }

private:
    std::vector<std::string> mNames;
};

// A user made for the test and a folder of theirs that their group may write to: whether it
// counts as placed by the user or root, asked as that user.
class OwnersGroupFolder {
public:
    // The shadow group file is one of the test's, none at first: the system's is root's to read.
    explicit OwnersGroupFolder(std::string owner) : mOwner(std::move(owner)) {
        platform::setShadowGroupFileForTesting(shadowGroupFile());
    }
    ~OwnersGroupFolder() {
        platform::setShadowGroupFileForTesting("");
        if (mDescriptor >= 0) close(mDescriptor);
    }
    OwnersGroupFolder(const OwnersGroupFolder&) = delete;
    OwnersGroupFolder& operator=(const OwnersGroupFolder&) = delete;

    // Makes the user and the folder, below one everyone may reach, as the user reads the
    // configuration files the test gives there; call it through ASSERT_NO_FATAL_FAILURE.
    void make() {
        ASSERT_TRUE(mUsers.add(mOwner, "")) << "useradd " << mOwner;
        const passwd* found = getpwnam(mOwner.c_str());
        ASSERT_NE(found, nullptr);
        mOwnerId = found->pw_uid;
        mOwnerGroup = found->pw_gid;
        const std::string shared = mRoot.makeFolder("Applications");
        setOwner(shared, mOwnerId, mOwnerGroup);
        setMode(shared, 0775);
        testing_support::openToEveryone(mRoot.path());
        mDescriptor = open(shared.c_str(), O_PATH | O_CLOEXEC);
        ASSERT_GE(mDescriptor, 0);
    }

    std::optional<bool> passesForOwner() const {
        return testing_support::runAsUser(mOwnerId, mOwnerGroup, [&] {
            return platform::isItemPlacedByUserOrRoot(mDescriptor, PlacementRole::Holder);
        });
    }

    std::string shadowGroupFile() const { return mRoot / "gshadow"; }
    ScopedUsers& users() { return mUsers; }
    testing_support::TestFolder& root() { return mRoot; }
    const std::string& owner() const { return mOwner; }
    gid_t ownerGroup() const { return mOwnerGroup; }

private:
    ScopedUsers mUsers;
    std::string mOwner;
    uid_t mOwnerId = 0;
    gid_t mOwnerGroup = 0;
    testing_support::TestFolder mRoot;
    int mDescriptor = -1;
};

// A user whose primary group is the owner's group writes to the owner's group-writable items
// though the group database never lists that user as a member.
TEST(PlacementTest, AGroupAnotherUserHasAsPrimaryGroupIsNotTheOwnersOwn) {
    if (geteuid() != 0) GTEST_SKIP() << "making users needs root (the CI runs as root)";
    const std::string suffix = std::to_string(getpid());
    const std::string mate = "crlmate" + suffix;
    OwnersGroupFolder folder("crlowner" + suffix);
    ASSERT_NO_FATAL_FAILURE(folder.make());
    EXPECT_EQ(folder.passesForOwner(), std::optional<bool>(true)) << "the owner's own group, nobody else in it";

    ASSERT_TRUE(folder.users().add(mate, folder.owner())) << "useradd -g " << folder.owner() << " " << mate;
    EXPECT_EQ(folder.passesForOwner(), std::optional<bool>(false)) << mate << " has the group as primary group";
}

// A login gathers its groups from every entry that lists the user, not only from the first
// entry of an id, where a lookup by id stops: a second entry of the owner's group id that
// lists another user lets that user write to the owner's group-writable items.
TEST(PlacementTest, AGroupIsNotTheOwnersOwnWhenAnyEntryOfItsIdListsAnotherUser) {
    if (geteuid() != 0) GTEST_SKIP() << "making users needs root (the CI runs as root)";
    const std::string suffix = std::to_string(getpid());
    const std::string mate = "crlmate" + suffix;
    OwnersGroupFolder folder("crlowner" + suffix);
    ASSERT_NO_FATAL_FAILURE(folder.make());
    ASSERT_TRUE(folder.users().add(mate, "")) << "useradd " << mate;
    EXPECT_EQ(folder.passesForOwner(), std::optional<bool>(true)) << "the owner's own group, nobody else in it";

    const std::string alias = "crlalias" + suffix;
    ASSERT_TRUE(folder.users().addGroup(alias, folder.ownerGroup(), mate))
        << "groupadd -o -g " << folder.ownerGroup() << " -U " << mate;
    struct group* first = getgrgid(folder.ownerGroup());
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::string(first->gr_name), folder.owner()) << "a lookup by id meets the owner's entry first";
    EXPECT_EQ(folder.passesForOwner(), std::optional<bool>(false)) << alias << " lists " << mate;
}

// Who holds a group is known only from databases a walk lists whole: the users with their
// primary groups, the groups with their members, the groups a login gathers and what "compat"
// defers to. With any other source (LDAP, sssd, NIS) on a line of any of them, or a name service
// switch that cannot be read, the owner's own group counts as one another user may be in. The
// lines are read as the C library reads them (each checked by mounting it over
// /etc/nsswitch.conf and watching which modules glibc 2.36 loads).
TEST(PlacementTest, AGroupIsTheOwnersOwnOnlyWhereEveryUserCanBeListed) {
    if (geteuid() != 0) GTEST_SKIP() << "making users needs root (the CI runs as root)";
    OwnersGroupFolder folder("crlnss" + std::to_string(getpid()));
    ASSERT_NO_FATAL_FAILURE(folder.make());

    struct Case {
        const char* name;
        std::optional<std::string> configuration;  // nothing: no file at all
        bool passes;
        mode_t mode = 0644;
    };
    const std::vector<Case> cases = {
        {"files", "passwd: files\ngroup: files\n", true},
        {"files and systemd", "passwd:         files systemd\ngroup:          files systemd\n", true},
        {"with actions", "passwd: files [NOTFOUND=return UNAVAIL=continue] systemd\n", true},
        {"actions with ! and spaces", "group: files [ !unavail = Return ] systemd\n", true},
        {"a line commented out", "#passwd: ldap\npasswd: files\n", true},
        {"no passwd or group line: the C library reads files", "hosts: files dns\n", true},
        {"no file: the C library reads files", std::nullopt, true},
        {"sss", "passwd: sss\n", false},
        {"ldap", "passwd: ldap\n", false},
        {"files then ldap", "passwd: files ldap\n", false},
        {"files, an action, then sss", "passwd: files[SUCCESS=return]sss\n", false},
        {"a second passwd line with a directory", "passwd: files\npasswd: files winbind\n", false},
        {"a passwd line naming nothing", "passwd:\n", false},
        {"a configuration the owner cannot read", "passwd: files\n", false, 0600},
        // Since glibc 2.33 "#" within a line is a source like any other, and so is what follows.
        {"a source after #", "passwd: files # sss\n", false},
        {"no colon", "passwd files sss\n", false},
        {"spaces before the name and the colon", "  passwd : sss\n", false},
        {"an action glibc cannot read drops the file", "passwd: files [NOTFOUND=maybe]\n", false},
        {"an unclosed bracket", "passwd: files [NOTFOUND=return\n", false},
        {"group: files then a directory", "passwd: files\ngroup: files ldap\n", false},
        {"group: a directory alone", "group: sss\n", false},
        // glibc reads the last line of a database, and an unterminated last line only before 2.33:
        // every line counts.
        {"two group lines, the directory last", "group: files\ngroup: ldap\n", false},
        {"two group lines, the directory first", "group: ldap\ngroup: files\n", false},
        {"an unterminated last group line", "group: files\ngroup: sss", false},
        // "compat" defers its "+" and "-" entries to its own line, "nis" without one.
        {"passwd: compat, deferring to nis", "passwd: compat\n", false},
        {"passwd: compat, deferring to a directory", "passwd: compat\npasswd_compat: ldap\n", false},
        {"group: compat, deferring to nis", "group: compat\n", false},
        {"group: compat, deferring to a directory", "group: compat\ngroup_compat: sss\n", false},
        {"compat deferring to the files",
         "passwd: compat\npasswd_compat: files\ngroup: compat\ngroup_compat: files systemd\n", true},
        // A login takes its groups from the "initgroups" line when there is one.
        {"initgroups from a directory", "group: files\ninitgroups: files sss\n", false},
        {"initgroups from a source the group line lacks", "group: files\ninitgroups: systemd\n", false},
        {"initgroups from the group line's sources", "group: files systemd\ninitgroups: files\n", true},
        // The shadow group file lists members and administrators of its own.
        {"gshadow from the files and systemd", "gshadow: files systemd\n", true},
        {"gshadow from a directory", "gshadow: files sss\n", false},
    };
    testing_support::TestFolder& root = folder.root();
    const std::string configuration = root / "nsswitch.conf";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(configuration);
        if (c.configuration) {
            root.write("nsswitch.conf", *c.configuration);
            setMode(configuration, c.mode);
        }
        platform::setNameServiceSwitchFileForTesting(configuration);
        const std::optional<bool> passed = folder.passesForOwner();
        platform::setNameServiceSwitchFileForTesting("");
        EXPECT_EQ(passed, std::optional<bool>(c.passes));
    }
}

// The login (sg, newgrp) and gpasswd read the shadow group file beside the group database: a
// member listed only there joins the group, an administrator listed only there adds anyone,
// herself included, and a password lets in whoever was told it. Each makes the owner's group
// one another user is in; so does a file the owner may not read, whose members are unknown.
TEST(PlacementTest, AGroupIsNotTheOwnersOwnWhenTheShadowGroupFileLetsAnotherUserIn) {
    if (geteuid() != 0) GTEST_SKIP() << "making users needs root (the CI runs as root)";
    const std::string suffix = std::to_string(getpid());
    const std::string mate = "crlmate" + suffix;
    OwnersGroupFolder folder("crlshadow" + suffix);
    ASSERT_NO_FATAL_FAILURE(folder.make());
    ASSERT_TRUE(folder.users().add(mate, "")) << "useradd " << mate;
    const std::string owner = folder.owner();

    struct Case {
        const char* name;
        std::optional<std::string> content;  // nothing: no file at all
        bool passes;
        mode_t mode = 0644;
    };
    const std::vector<Case> cases = {
        {"no file", std::nullopt, true},
        {"the group's line lists nobody", "root:*::\n" + owner + ":!::\n", true},
        {"the owner lists herself", owner + ":!:" + owner + ":" + owner + "\n", true},
        {"an empty password", owner + "::" + owner + ":\n", true},
        {"another group's line lists the other user", mate + ":!:" + mate + ":" + mate + "\n" + owner + ":*::\n", true},
        {"a comment", "# " + owner + ":!::" + mate + "\n" + owner + ":!::\n", true},
        {"a member listed only there", owner + ":!::" + mate + "\n", false},
        {"an administrator listed only there", owner + ":!:" + mate + ":\n", false},
        {"a member after the owner", owner + ":!::" + owner + "," + mate + "\n", false},
        {"a second line of the group", owner + ":!::\n" + owner + ":!::" + mate + "\n", false},
        {"an unterminated last line", owner + ":!::\n" + owner + ":!::" + mate, false},
        {"a password to join with", owner + ":$6$salt$2yUz0ZdEzy5OYn4MbbmoR.::\n", false},
        {"a line cut short", owner + ":!\n", false},
        {"a file the owner cannot read", owner + ":!::\n", false, 0600},
    };
    testing_support::TestFolder& root = folder.root();
    const std::string file = folder.shadowGroupFile();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file);
        if (c.content) {
            root.write("gshadow", *c.content);
            setMode(file, c.mode);
        }
        EXPECT_EQ(folder.passesForOwner(), std::optional<bool>(c.passes));
    }
}

}  // namespace
