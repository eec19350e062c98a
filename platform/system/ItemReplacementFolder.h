#pragma once

#include <memory>
#include <string>
#include <system_error>

#include "platform/system/HeldLock.h"

// A private folder in which to prepare items that will later take the place of others: it
// is made on the same file system as the item it is "appropriate for", so moving a prepared
// item into place is a rename, never a copy. Stateless, callable from any thread, throws
// nothing.
//
// Errors: createItemReplacementFolder returns a std::error_code holding the system's error
// number (std::system_category()); the new folder's path and its hold come back through
// the out arguments, which are defined if and only if the code is success.
namespace platform {

// Makes a new, empty folder that only this user may enter (mode 0700), with an
// unpredictable name, held by this process from the moment it has that name
// (HeldLock::makeFolder): no removeUnheldFolder takes it while `hold` lives, and one may
// remove it after, also when the process was killed. It lies in the temporary folder
// (platform::temporaryFolder) when that is on the file system of `appropriateFor` (or of
// its nearest existing parent), and otherwise directly inside `appropriateFor` when that is
// a folder (inside its parent when it is not), as a hidden entry that application searches
// pass over. An empty `appropriateFor` always gives a folder in the temporary folder. The
// folder is removed by its maker once done with, or by a clean-up once its hold is gone.
std::error_code createItemReplacementFolder(const std::string& appropriateFor, std::string& path,
                                            std::unique_ptr<HeldLock>& hold);

// Whether `name` (one path component) is the name createItemReplacementFolder gives its
// folders, so that folders a killed process left can be found again (and removed with
// removeUnheldFolder, which tells them from folders of the same name that someone else made).
bool isItemReplacementFolderName(const std::string& name);

}  // namespace platform
