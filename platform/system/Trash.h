#pragma once

#include <string>
#include <system_error>

// The user's Trash, as the desktop keeps it (the freedesktop.org Trash layout): an
// item moved there can be put back from the desktop's Trash, with its original place and the
// time it went recorded beside it. Nothing here deletes anything. Stateless, callable from
// any thread, throws nothing.
//
// Errors: moveToTrash returns a std::error_code holding the system's error number
// (std::system_category()); the item's new path comes back through the out argument, which
// is defined if and only if the code is success.
namespace platform {

// Moves the item (a link is moved itself) into the Trash on its own file system, so that the
// move is a rename and never a copy: the user's Trash (platform::Workspace::trashFolder's
// parent) when the item lies on its file system, otherwise the Trash at the top of the
// item's file system (".Trash/<uid>" where the administrator prepared one, else
// ".Trash-<uid>", made when missing). A name taken in the Trash gets a number. On failure
// the item stays where it was. Only an item of this process's user is moved (EPERM for any
// other, root's included for another user): its owner could not get it back from this
// user's Trash. The owner is judged on what the move takes, relative to the item's folder
// opened once; should another item take the name meanwhile, it is put back (EBUSY).
std::error_code moveToTrash(const std::string& path, std::string& trashedPath);

}  // namespace platform
