#pragma once

#include <string>
#include <system_error>

// A private folder in which to prepare items that will later take the place of others: it
// is made on the same file system as the item it is "appropriate for", so moving a prepared
// item into place is a rename, never a copy. Stateless, callable from any thread, throws
// nothing.
//
// Errors: createItemReplacementFolder returns a std::error_code holding the system's error
// number (std::system_category()); the new folder's path comes back through the out
// argument, which is defined if and only if the code is success.
namespace platform {

// Makes a new, empty folder that only this user may enter (mode 0700), with an
// unpredictable name. It lies in the temporary folder (platform::temporaryFolder) when that
// is on the file system of `appropriateFor` (or of its nearest existing parent), and
// otherwise directly inside `appropriateFor` when that is a folder (inside its parent
// when it is not), as a hidden entry that application searches pass over. An empty
// `appropriateFor` always gives a folder in the temporary folder. Nothing removes the
// folder later: that is the caller's business.
std::error_code createItemReplacementFolder(const std::string& appropriateFor, std::string& path);

// Whether `name` (one path component) is the name createItemReplacementFolder gives its
// folders, so that folders a killed process left can be found again.
bool isItemReplacementFolderName(const std::string& name);

}  // namespace platform
