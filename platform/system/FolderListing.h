#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

// Reading a folder's entries: the one way the platform lists a folder. The system ends a
// listing and fails part-way through it alike (a null entry; only errno tells them apart), so
// every listing goes through here, where a listing cut short fails instead of passing for a
// complete one, shorter.
//
// Errors: a std::error_code holding the system's error number (std::system_category()).
// Stateless, callable from any thread; throws nothing but what `visit` throws.
namespace platform {

// One entry of a folder, as the system lists it; valid during the call only.
struct ListedEntry {
    // Never "." or "..".
    const char* name;
    // The entry itself is a folder; a symbolic link is never one, whatever it leads to. Looked
    // up where the file system does not say (false when the entry is gone by then).
    bool isFolder;
    // The folder being listed, for acting on the entry relative to it (openat, fstatat).
    int folder;
};

// Calls `visit` for each entry of the folder open at `descriptor`, which is taken over and
// closed here whatever happens, until `visit` answers false. Success once every entry was
// visited or `visit` stopped; the system's error when the folder could not be read, also
// after some entries were visited.
std::error_code forEachFolderEntry(int descriptor, const std::function<bool(const ListedEntry&)>& visit);

// The same for the folder at `path` (links followed), with the error of opening it too.
std::error_code forEachFolderEntry(const std::string& path, const std::function<bool(const ListedEntry&)>& visit);

// Where a listing of a folder by its path failed.
enum class ListingStep {
    // The folder could not be opened: nothing of it was read.
    Opening,
    // The folder was open and its entries could not all be read, whatever the error: what
    // it holds is unknown, even when the error is one opening could give (EACCES).
    Reading,
};

// The same, telling which step failed through `failedAt`, which is defined if and only if
// an error is returned.
std::error_code forEachFolderEntry(const std::string& path, const std::function<bool(const ListedEntry&)>& visit,
                                   ListingStep& failedAt);

// Makes listings fail with `error` once `afterEntries` of their entries were read ("." and
// ".." not counted), as a failing disk does: those of `folder` (the same item, whatever its
// name), or every listing when it is empty. Nothing restores the system's reading.
// Process-wide, for tests.
struct FolderReadFailure {
    size_t afterEntries = 0;
    int error = 0;
    std::string folder;
};
void setFolderReadFailureForTesting(std::optional<FolderReadFailure> failure);

}  // namespace platform
