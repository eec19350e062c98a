#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Platform-independent helpers on file names and small files. Texts are byte strings: UTF-8
// passes through unchanged and only ASCII characters are looked at. None of the name
// functions stops at folder separators, so a "." in a folder name counts too. Nothing
// throws; the file functions report failure through their results only. Stateless and
// callable from any thread.
class FileUtilsShared {
public:
    FileUtilsShared() = delete;

    // The path up to and including its last character found in either set; empty when none.
    static std::string getDirName(const std::string& path, const std::string& separators,
                                  const std::string& otherSeparators);
    // What follows the last character found in either set; the whole path when none.
    static std::string getFileName(const std::string& path, const std::string& separators,
                                   const std::string& otherSeparators);
    // The name with every character that is not allowed in a file name (\ / : * ? " < > |)
    // replaced by "_", split at its last "." into base and extension (the extension starts
    // with "."). No "." or only a leading one: the whole name is the base.
    static std::pair<std::string, std::string> getBaseAndExtension(const std::string& name);
    // The name without an "_" + identifier suffix that made an earlier name unique.
    static std::string removeUniqueFilename(const std::string& name);
    // From the last "." to the end; empty when there is none or it ends the name.
    static std::string getFileExtension(const std::string& name);
    // The name before its last "."; unchanged when there is none or it ends the name.
    static std::string removeFileExtension(const std::string& name);
    // "1 bytes", "2 KB", "1.5 MB", "3.0 GB"; empty for sizes below 1.
    static std::string getFileSizeString(int64_t size);
    // True when the file's first `count` bytes (count >= 0) can be read; always for 0.
    static bool canReadFirstBytes(const std::string& path, int count);
    // Replaces `bytes` with the file's content; false, with `bytes` left as it was, when the
    // file cannot be opened or read. An empty file leaves `bytes` alone and is a success.
    static bool getAllBytesFromFile(const std::string& path, std::vector<uint8_t>& bytes);
};
