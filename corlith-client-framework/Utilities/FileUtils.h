#pragma once

#include <fstream>

#include "Core/IFileUtils.h"

// The one implementation of IFileUtils, over the platform's file manager and standard file
// streams. It holds no state: any number of instances behave alike, and every operation may
// be called from any thread. getFileSize measures on one process-wide worker thread and
// waits for it at most one second; a file system that hangs holds that thread only.
//
// Recursive listings never descend through symbolic links, so a link that points back up
// the tree cannot make them run for ever.
class FileUtils : public IFileUtils {
public:
    FileUtils() = default;
    ~FileUtils() override = default;

    bool isReadable(const std::string& path) const override;
    bool exists(const std::string& path) const override;
    bool mkdir(const std::string& path) const override;
    bool isDirectory(const std::string& path) const override;
    bool createDirectories(const std::string& path) const override;
    bool mkdirIfNotExists(const std::string& path) const override;
    bool remove(const std::string& path) const override;
    bool rename(const std::string& source, const std::string& destination) const override;
    std::pair<bool, std::string> renameWithError(const std::string& source,
                                                 const std::string& destination) const override;
    bool removeEmptyDirectory(const std::string& path) const override;
    bool removeFile(const std::string& path) const override;
    bool isWritable(const std::string& path) const override;
    void moveDirectory(const std::string& source, const std::string& destination,
                       std::error_code& error) const override;
    std::vector<std::string> getDirs(const std::string& folder) const override;
    std::vector<std::string> getDirsRecursive(const std::string& folder) const override;
    std::vector<std::string> getFiles(const std::string& folder) const override;
    std::vector<std::string> getFilesRecursive(const std::string& folder) const override;
    std::vector<std::string> getEntriesSortedByDate(const std::string& folder, bool ascending) const override;
    std::string join(std::vector<std::string> parts) const override;
    void removeFilesWithSuffix(const std::string& folder, const std::string& suffix) const override;
    std::string getSeparator() const override;
    std::string appendSeparatorIfMissing(const std::string& path) const override;
    std::string getDirName(const std::string& path) const override;
    std::string getFileName(const std::string& path) const override;
    std::string getExtension(const std::string& path) const override;
    int64_t getFileSize(const std::string& path) const override;
    FileAttributes getFileAttributes(const std::string& path) const override;
    std::string getUniqueDownloadPath(const std::string& folder, const std::string& fileName) const override;
    std::string getUniqueDownloadPath(const std::string& folder, const std::string& fileName, const std::string& tag,
                                      const std::string& secondTag) const override;
    std::string getFileSizeString(int64_t size) const override;
    std::string removeFileExtension(const std::string& path) const override;
    bool copyFile(const std::string& source, const std::string& destination) const override;
    bool copyFileIfDifferent(const std::string& source, const std::string& destination) const override;
    bool copyItem(const std::string& source, const std::string& destination) const override;
    std::string readFirstLine(const std::string& path) const override;
    bool writeOneLine(const std::string& path, const std::string& line) const override;
    std::string readSpecifiedLine(const std::string& path, int lineNumber) const override;
    std::string readLastLine(const std::string& path) const override;
    void readAllLines(const std::string& path, std::vector<std::string>& lines) const override;
    bool writeAllLines(const std::string& path, const std::vector<std::string>& lines) const override;
    bool canReadFirstBytes(const std::string& path, int count) const override;
    std::vector<uint8_t> readAllBytes(const std::string& path) const override;
    bool isPathAbsolute(const std::string& path) const override;
    bool removeFileQuarantineProperties(const std::string& path) const override;

    // Moves `in` back from its position to just after the previous "\n"; false, with the
    // position unspecified, when it reaches the file's start without finding one.
    bool moveToStartOfLine(std::ifstream& in) const;
};
