#pragma once

#include <string>

// A private folder in which to prepare items that will later take the place of others: it
// is made on the same file system as the item it is "appropriate for", so moving a prepared
// item into place is a rename, never a copy. Stateless, callable from any thread, throws
// nothing.
namespace platform {

struct ItemReplacementFolder {
    // The new folder; empty when none could be made.
    std::string path;
    // The system's description of the failure; empty on success.
    std::string error;
    int errorNumber = 0;

    explicit operator bool() const { return !path.empty(); }
};

// Makes a new, empty folder that only this user may enter (mode 0700), with an
// unpredictable name. It lies in the temporary folder (platform::temporaryFolder) when that
// is on the file system of `appropriateFor` (or of its nearest existing parent), and
// otherwise directly inside `appropriateFor` when that is a folder (inside its parent
// when it is not), as a hidden entry that application searches pass over. An empty
// `appropriateFor` always gives a folder in the temporary folder. Nothing removes the
// folder later: that is the caller's business.
ItemReplacementFolder createItemReplacementFolder(const std::string& appropriateFor);

}  // namespace platform
