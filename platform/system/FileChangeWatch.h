#pragma once

#include <string>

// Errors: nothing here fails with an error code: a watch that cannot be set answers "changed".
namespace platform {

// Says, at the cost of one non-blocking read, whether any of a few files may have changed since
// they were last read, so a setting read for every request is read again only after a change:
// the kernel queues word of a change to a file's folder (inotify) within the call that makes it,
// so the first look after that call has returned sees it. Seen: a file written, truncated,
// created, deleted, replaced by a rename or its attributes changed, a folder on its way made
// later or its own folder removed or moved, and the file a link leads to (as the link stood when
// added). A lost event (the kernel's queue overflowed), a watch the kernel refused or no inotify
// at all answers "changed" every time, so the caller falls back to reading the files. Not shared
// between threads: its owner serialises the calls.
class FileChangeWatch {
public:
    FileChangeWatch();
    FileChangeWatch(const FileChangeWatch&) = delete;
    FileChangeWatch& operator=(const FileChangeWatch&) = delete;
    ~FileChangeWatch();

    // Forgets every file watched and what changed() said: nothing is watched, and nothing changed.
    void clear();
    // Watches the file at `path` (absolute; an empty path is skipped) besides those added since
    // clear(). Add it before reading it: a change made after this returned is seen.
    void add(const std::string& path);
    // Whether a file added since clear() may have changed since it was added: once true, true
    // until the next clear(); true after a clear() that could not start a watch, and after an
    // add() the kernel refused.
    bool changed();

private:
    struct State;
    State* mState;
};

}  // namespace platform
