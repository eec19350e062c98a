#pragma once

#include <string>
#include <system_error>

// Who could have placed an item where it is, and who could change it: the one rule by which
// programs are taken for this user's own (found and started) and by which a place to install
// one is chosen, so that nothing is installed where it would not be found again.
//
// An item passes when it belongs to this process's user or to root and no other user may
// write to it: its group may write to it only when that group is root's or the owner's own
// (named after the owner, with no other members), as systems with a group per user make
// every item. What a folder holds is judged item by item, so a folder with the sticky bit,
// in which other users may add items of their own but never remove, rename or replace those
// of the user or root, counts for its items as a folder nobody else may write to. A symbolic
// link passes when the link itself belongs to the user or root (only they could have placed
// it where it lies) and its target, the whole path resolved, passes in the link's place,
// every folder above the target passing as a holder of items.
//
// Errors: the questions answer false when the item cannot be examined; keepWritableByOwnerOnly
// returns a std::error_code holding the system's error number (std::system_category()).
// Stateless, callable from any thread, throws nothing.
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

// Takes the write permission of the group and of others from the item, and with
// `withContent` from everything below it, where the item belongs to this user: what this
// user has just prepared then passes as placed by the user. Items of others are left as they
// are, and links are neither followed nor changed. Fails with the first error met, after
// going through the rest.
std::error_code keepWritableByOwnerOnly(const std::string& path, bool withContent);

}  // namespace platform
