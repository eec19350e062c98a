/*
 * Names, reads, writes and removes key files, and derives the account name under which a key is
 * stored. The path functions only build strings, so a caller first gets a path from them and then
 * passes it to the read, write or remove function. Reading and writing report failure by an empty
 * vector or false plus a log line. The file names and the salt rule identify keys that already
 * exist, so changing either makes those keys unfindable.
 */
#include "Encryption/DatabaseKeyFiles.h"

#include <cstdint>
#include <memory>

#include <openssl/crypto.h>

#include "Base/StringUtils.h"
#include "Core/LogMacros.h"
#include "Utilities/FileUtils.h"
#include "platform/system/AtomicFile.h"
#include "platform/system/FileManager.h"
#include "platform/system/SafeFiles.h"

namespace encryption {
namespace {

constexpr int64_t kMaximumKeyFileSize = 8191;

// Set up before main, read-only afterwards: the file names by key type.
const std::string kKeyFileNames[] = {"temp_index_v2.tmp", "temp_index_1_v2.tmp", "temp_index_3_v2.tmp"};

// An empty base directory drops the account as well: base "/db", account "42" gives
// "/db/42/temp_index_v2.tmp", base "" gives just "temp_index_v2.tmp".
std::string joinPath(const std::string& baseDirectory, const std::string& account, const std::string& fileName) {
    if (baseDirectory.empty()) return fileName;
    return FileUtils().join({baseDirectory, account, fileName});
}

// Makes the folder and its missing parents, owner-only. Folders already there keep their mode.
bool makePrivateFolders(const std::string& folder) {
    // The search starts at index 1 so that a leading slash is not taken as a folder of its own:
    // "/a/b" is handled as "/a", then "/a/b", parents first. The last round has end == npos, which
    // makes the prefix the whole path.
    for (std::size_t end = folder.find('/', 1);; end = folder.find('/', end + 1)) {
        const std::string prefix = folder.substr(0, end);
        if (!prefix.empty() && !platform::FileManager::isDirectory(prefix)) {
            platform::FileManager::createDirectory(prefix, false, platform::permissions::OwnerOnlyFolder);
            // The check is made on the folder, not on the result of the creation, so a folder that
            // another process made in the meantime counts as success.
            if (!platform::FileManager::isDirectory(prefix)) return false;
        }
        if (end == std::string::npos) return true;
    }
}

}  // namespace

std::string getDBKeyFileName(DatabaseEncryptionKeyType type) {
    const auto index = static_cast<int32_t>(type);
    // The value may have been cast from a stored number; without this test it would index past the
    // three names.
    if (index < 0 || index > 2) return {};
    return kKeyFileNames[index];
}

std::string getDBKeyFilePath(const std::string& account, const std::string& baseDirectory,
                             DatabaseEncryptionKeyType type) {
    return joinPath(baseDirectory, account, getDBKeyFileName(type));
}

std::string getIPCKeyFilePath(const std::string& account, const std::string& baseDirectory, const std::string& prefix) {
    return joinPath(baseDirectory, account, prefix + kKeyFileNames[0]);
}

std::vector<unsigned char> readDBKeyFile(const std::string& path) {
    // Regular files only, opened without waiting: a named pipe or device planted at the path
    // would otherwise hold the read, and every key operation behind it, for ever.
    std::unique_ptr<platform::ReadOnlyFile> file;
    const std::error_code error = platform::ReadOnlyFile::openRegular(path, file);
    if (error == std::errc::no_such_file_or_directory) {
        CORLITH_LOG_ERROR("File [" << path << "] not found");
        return {};
    }
    if (error) {
        CORLITH_LOG_ERROR("Failed to open [" << path << "]");
        return {};
    }
    // The size is taken once and fixes how much is read: bytes appended later are ignored, and a
    // file that shrinks is caught after the loop.
    const int64_t size = file->size();
    if (size < 1 || size > kMaximumKeyFileSize) {
        CORLITH_LOG_ERROR("File [" << path << "] length invalid");
        return {};
    }
    std::vector<unsigned char> bytes(static_cast<std::size_t>(size));
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        std::size_t count = 0;
        // One read may bring fewer bytes than asked, so the loop goes on from `filled`; an error
        // or a count of 0 (end of file) ends it.
        if (file->read(bytes.data() + filled, bytes.size() - filled, count) || count == 0) break;
        filled += count;
    }
    if (filled != bytes.size()) {
        // The file shrank while it was read: what came is no whole key.
        OPENSSL_cleanse(bytes.data(), bytes.size());
        CORLITH_LOG_ERROR("Failed to open [" << path << "]");
        return {};
    }
    return bytes;
}

bool writeDBKeyFile(const std::string& path, const std::vector<unsigned char>& bytes) {
    const std::string folder = FileUtils().getDirName(path);
    // A folder that cannot be made is only a warning, as the replace below decides the outcome.
    if (!folder.empty() && !makePrivateFolders(folder)) CORLITH_LOG_WARN("Cound not create directory for DB Key.");
    const std::error_code error =
        platform::AtomicFile::replace(path, bytes.data(), bytes.size(), platform::permissions::OwnerOnlyFile);
    if (!error) return true;
    // The new file could not even be made beside the old one.
    if (error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory ||
        error == std::errc::permission_denied || error == std::errc::read_only_file_system ||
        error == std::errc::is_a_directory) {
        CORLITH_LOG_ERROR("Failed to open key file for writing.");
    } else {
        CORLITH_LOG_ERROR("Failed to write key to disk.");
    }
    return false;
}

bool removeDBKeyFile(const std::string& path) { return FileUtils().remove(path); }

std::string generateNewSalt(const std::string& identifier, DatabaseEncryptionKeyType type) {
    switch (type) {
        case DatabaseEncryptionKeyType::Local:
            // The cast to unsigned keeps a minus sign out of the account name when the hash has
            // its top bit set.
            return identifier + std::to_string(static_cast<uint64_t>(StringUtils::maskString("local")));
        case DatabaseEncryptionKeyType::PreLogin:
            return identifier + std::to_string(static_cast<uint64_t>(StringUtils::maskString("preLogin")));
        // A value outside the enumeration gets the bare identifier too, and so shares the account
        // of the Default key.
        default: return identifier;
    }
}

}  // namespace encryption
