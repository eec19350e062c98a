#include "platform/system/FileChangeWatch.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <map>
#include <set>

#include "platform/system/Path.h"

namespace platform {
namespace {

// What changes a file as a reader of it sees it; opening or reading it does not.
constexpr uint32_t kFileEvents = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                                 IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
// The watched folder itself went (or its file system): its watch ends.
constexpr uint32_t kFolderGone = IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT;

}  // namespace

struct FileChangeWatch::State {
    int fd = -1;
    bool changed = true;
    // The names watched in each watched folder; a folder watched in place of one not yet made
    // on the way to a file counts every event.
    struct Folder {
        std::set<std::string> names;
        bool anyName = false;
    };
    std::map<int, Folder> folders;

    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        folders.clear();
    }

    // Watches `name` in `folder`, or, while the folder is not there, its nearest parent that
    // is, for any event: the folder's making is seen, and the caller adds the file again.
    bool watchName(std::string folder, const std::string& name) {
        bool anyName = false;
        for (;;) {
            const int wd = inotify_add_watch(fd, folder.c_str(), kFileEvents | IN_ONLYDIR | IN_MASK_ADD);
            if (wd >= 0) {
                Folder& watched = folders[wd];
                if (anyName)
                    watched.anyName = true;
                else
                    watched.names.insert(name);
                return true;
            }
            if ((errno != ENOENT && errno != ENOTDIR) || folder == "/" || folder == ".") return false;
            folder = path::parentOf(folder);
            anyName = true;
        }
    }
};

FileChangeWatch::FileChangeWatch() : mState(new State()) { clear(); }

FileChangeWatch::~FileChangeWatch() {
    mState->close();
    delete mState;
}

void FileChangeWatch::clear() {
    // A new instance rather than the old one's watches removed: nothing queued before is read.
    mState->close();
    mState->fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    mState->changed = mState->fd < 0;
}

void FileChangeWatch::add(const std::string& path) {
    if (path.empty() || mState->fd < 0) return;
    bool watched = mState->watchName(path::parentOf(path), path::lastComponent(path));
    // A link's own folder tells of the link re-pointed; the file it leads to changes in its own.
    char resolved[PATH_MAX];
    if (watched && ::realpath(path.c_str(), resolved) && path != resolved) {
        const std::string target(resolved);
        watched = mState->watchName(path::parentOf(target), path::lastComponent(target));
    }
    if (!watched) mState->changed = true;
}

bool FileChangeWatch::changed() {
    if (mState->changed) return true;
    alignas(struct inotify_event) char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(mState->fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0 && errno == EAGAIN) return false;
        if (got <= 0) return mState->changed = true;
        for (const char* at = buffer; at < buffer + got;) {
            const auto* event = reinterpret_cast<const struct inotify_event*>(at);
            at += sizeof(struct inotify_event) + event->len;
            if (event->mask & (IN_Q_OVERFLOW | kFolderGone)) return mState->changed = true;
            auto folder = mState->folders.find(event->wd);
            if (folder == mState->folders.end()) continue;
            if (folder->second.anyName || (event->len > 0 && folder->second.names.count(event->name) > 0))
                return mState->changed = true;
        }
    }
}

}  // namespace platform
