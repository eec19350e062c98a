#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

// What getFileAttributes knows about an item.
struct FileAttributes {
    // Whole seconds since 1970-01-01 UTC, rounded down; 0 when the date cannot be read.
    int64_t creationTime = 0;
    int64_t modificationTime = 0;
    // Bytes; -1 when nothing exists at the path.
    int64_t size = -1;
    bool found = false;
};

// The framework's file-system interface. Paths are UTF-8 with "/" as separator.
// Guarantees for every implementation:
// - nothing throws: failures come back as false, an empty text or list, 0 or -1, and the
//   removing, renaming, copying and size operations log what went wrong;
// - operations hold no state and may be called from any thread at once; two callers working
//   on the same file are not coordinated;
// - existence and type tests follow symbolic links; a move or copy never replaces what is
//   already at its destination (callers remove it first);
// - getFileSize blocks its caller for at most one second, answering 0 when the file system
//   is slower than that.
class IFileUtils {
public:
    virtual ~IFileUtils() = default;

    virtual bool isReadable(const std::string& path) const = 0;
    virtual bool exists(const std::string& path) const = 0;
    virtual bool mkdir(const std::string& path) const = 0;
    virtual bool isDirectory(const std::string& path) const = 0;
    // Creates the folder with its missing parents; false when anything is at the path.
    virtual bool createDirectories(const std::string& path) const = 0;
    // True when the folder is there afterwards; a file at the path gives false.
    virtual bool mkdirIfNotExists(const std::string& path) const = 0;
    // Removes a file or a whole folder.
    virtual bool remove(const std::string& path) const = 0;
    virtual bool rename(const std::string& source, const std::string& destination) const = 0;
    virtual std::pair<bool, std::string> renameWithError(const std::string& source,
                                                         const std::string& destination) const = 0;
    // Removes the folder only when it is empty.
    virtual bool removeEmptyDirectory(const std::string& path) const = 0;
    virtual bool removeFile(const std::string& path) const = 0;
    virtual bool isWritable(const std::string& path) const = 0;
    // Not available: reports a failed assertion and moves nothing.
    virtual void moveDirectory(const std::string& source, const std::string& destination,
                               std::error_code& error) const = 0;
    // Folder + "/" + name of every entry not starting with ".", files included.
    virtual std::vector<std::string> getDirs(const std::string& folder) const = 0;
    // Every folder below, hidden ones included, breadth first; the start is not listed.
    virtual std::vector<std::string> getDirsRecursive(const std::string& folder) const = 0;
    // Names of the folder's entries that are not folders.
    virtual std::vector<std::string> getFiles(const std::string& folder) const = 0;
    // Paths of every file below, depth first.
    virtual std::vector<std::string> getFilesRecursive(const std::string& folder) const = 0;
    // Names of the entries not starting with ".", by modification date.
    virtual std::vector<std::string> getEntriesSortedByDate(const std::string& folder, bool ascending) const = 0;
    virtual std::string join(std::vector<std::string> parts) const = 0;
    virtual void removeFilesWithSuffix(const std::string& folder, const std::string& suffix) const = 0;
    virtual std::string getSeparator() const = 0;
    // The same "/", under the name the installer's start-up asks for it by.
    std::string getPathSeparator() const { return getSeparator(); }
    virtual std::string appendSeparatorIfMissing(const std::string& path) const = 0;
    virtual std::string getDirName(const std::string& path) const = 0;
    virtual std::string getFileName(const std::string& path) const = 0;
    virtual std::string getExtension(const std::string& path) const = 0;
    virtual int64_t getFileSize(const std::string& path) const = 0;
    virtual FileAttributes getFileAttributes(const std::string& path) const = 0;
    // The first of folder + name, name(1), ... name(98) that does not exist.
    virtual std::string getUniqueDownloadPath(const std::string& folder, const std::string& fileName) const = 0;
    virtual std::string getUniqueDownloadPath(const std::string& folder, const std::string& fileName,
                                              const std::string& tag, const std::string& secondTag) const = 0;
    virtual std::string getFileSizeString(int64_t size) const = 0;
    virtual std::string removeFileExtension(const std::string& path) const = 0;
    // Replaces the destination.
    virtual bool copyFile(const std::string& source, const std::string& destination) const = 0;
    // Copies only when the two sizes differ.
    virtual bool copyFileIfDifferent(const std::string& source, const std::string& destination) const = 0;
    virtual bool copyItem(const std::string& source, const std::string& destination) const = 0;
    virtual std::string readFirstLine(const std::string& path) const = 0;
    // Replaces the file's content with the line and "\n"; parent folders are not created.
    virtual bool writeOneLine(const std::string& path, const std::string& line) const = 0;
    // Line `lineNumber`, counted from 1.
    virtual std::string readSpecifiedLine(const std::string& path, int lineNumber) const = 0;
    virtual std::string readLastLine(const std::string& path) const = 0;
    // Appends the file's lines to `lines`.
    virtual void readAllLines(const std::string& path, std::vector<std::string>& lines) const = 0;
    virtual bool writeAllLines(const std::string& path, const std::vector<std::string>& lines) const = 0;
    virtual bool canReadFirstBytes(const std::string& path, int count) const = 0;
    virtual std::vector<uint8_t> readAllBytes(const std::string& path) const = 0;
    virtual bool isPathAbsolute(const std::string& path) const = 0;
    // Removes the quarantine mark that downloads carry.
    virtual bool removeFileQuarantineProperties(const std::string& path) const = 0;
};
