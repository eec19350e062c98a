#pragma once

#include <optional>
#include <string>
#include <system_error>

// Who could have placed an item where it is, and who could change it: the one rule by which
// programs are taken for this user's own (found and started) and by which a place to install
// one is chosen, so that nothing is installed where it would not be found again.
//
// An item passes when it belongs to this process's user or to root and no other user may
// write to it: its group may write to it only when that group is root's or the owner's own
// (named after the owner, and no other user in it, whether listed as a member or having it
// as primary group, in any entry of the group's id, nor listed in the shadow group file),
// as systems with a group per user make every item. Who is in a group is known only where
// walks list the databases a login takes it from whole: every line of /etc/nsswitch.conf for
// "passwd", "group", "initgroups" and "gshadow" names only "files" or "systemd", or "compat"
// whose own line ("passwd_compat", "group_compat"; "nis" without one) does, and the
// "initgroups" sources are among the "group" line's. With any other source (LDAP, sssd, NIS),
// or a configuration that cannot be read, the group counts as one another user is in. The
// shadow group file (/etc/gshadow), which sg, newgrp and gpasswd read, must list nobody but
// the owner in the group's line, neither as a member nor as an administrator (who may add
// anyone), and hold no password another user could join with (only an empty or locked one);
// without the file nobody is listed there. Where this process may not read it, as an
// ordinary user may not on most systems, its members are unknown and the group counts as one
// another user is in: an item the owner's group may write to then never passes. An access
// control list counts as much as the mode: with one, the mode's group bits are only its mask, and a named user other than the owner, root and this user, or a
// named group that is neither root's nor the owner's own, that may write (under the mask)
// is another user writing, as is an "other" entry that may write. A list the kernel would
// refuse to set (entries out of order or twice, a named entry without a mask), as a file
// system may hand back, does not pass. Every folder from `/` down to the item must pass as a
// holder of items, as OpenSSH's StrictModes and sudo demand: whoever may write to a folder
// could rename what lies in it, the item included. What a folder holds is judged item by item, so a
// folder with the sticky bit, in which other users may add items of their own but never
// remove, rename or replace those of the user or root, counts for its items as a folder
// nobody else may write to. A symbolic link on the way, or as the item, is followed when the
// link itself belongs to the user or root (it lies in a folder that passed, so only they
// could have placed it); what it leads to is then judged the same way, folders and all.
//
// The path is walked one name at a time from `/` through descriptors, so what is judged is
// what the walk ends on: openPlacedByUserOrRoot hands that over, for acting on it whatever
// names change afterwards.
//
// Errors: the questions answer false when the item cannot be examined (its access control
// list too: without /proc, where the list of an item open for its path alone is read, nothing
// passes); the other functions return a std::error_code holding the system's error number
// (std::system_category()). Stateless, callable from any thread, throws nothing.
namespace platform {

enum class PlacementRole {
    // A folder whose items are each judged on their own: an applications folder, or a folder
    // on the way from it to a bundle. The sticky bit makes it as good as private.
    Holder,
    // An item taken whole, as it stands: a bundle and its parts. Nobody else may write to it,
    // sticky bit or not.
    Item,
};

bool isPlacedByUserOrRoot(const std::string& path, PlacementRole role);

// Walks to the item as isPlacedByUserOrRoot does and gives a descriptor of it (opened for
// its path alone, O_PATH, closed in started programs; the caller closes it). EPERM when the
// item, a folder above it or a link on the way does not pass; ELOOP after 40 links; the
// system's error when a name on the way cannot be opened (ENOENT, ENOTDIR, EACCES). The
// descriptor is defined if and only if the code is success.
std::error_code openPlacedByUserOrRoot(const std::string& path, PlacementRole role, int& descriptor);

// Whether the item open at `descriptor` (for its path alone or not) passes by itself as
// `role`: its owner, mode and access control list. The folders above it are the caller's to
// judge, as when it was opened below a folder that was judged already.
bool isItemPlacedByUserOrRoot(int descriptor, PlacementRole role);

// Takes the write permission of the group and of others from the item, and with
// `withContent` from everything below it, where the item belongs to this user: what this
// user has just prepared then passes as placed by the user. Items of others are left as they
// are, and links are neither followed nor changed. Fails with the first error met, after
// going through the rest.
std::error_code keepWritableByOwnerOnly(const std::string& path, bool withContent);

// Makes every item judged read as having this access control list, in the kernel's layout,
// as a file system may hand back any (one the kernel would not set among them); nothing
// restores the system's. Process-wide, for tests.
void setAccessAclForTesting(std::optional<std::string> bytes);

// Reads the name service switch from `path` in place of /etc/nsswitch.conf; empty restores
// the system's. Process-wide, for tests.
void setNameServiceSwitchFileForTesting(std::string path);

// Reads the shadow group file from `path` in place of /etc/gshadow; empty restores the
// system's. Process-wide, for tests.
void setShadowGroupFileForTesting(std::string path);

}  // namespace platform
