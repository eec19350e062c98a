#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Database key files of earlier versions, and the account names under which database keys
// are stored. Stateless: any thread.
namespace encryption {

// Which of a user's database keys is meant. Each has its own key-file name and account
// suffix; the numbers are stored and never change.
enum class DatabaseEncryptionKeyType : int32_t {
    Default = 0,   // "temp_index_v2.tmp", the account is the identifier itself
    Local = 1,     // "temp_index_1_v2.tmp", the identifier and the hash of "local"
    PreLogin = 2,  // "temp_index_3_v2.tmp" (3, not 2), the identifier and the hash of "preLogin"
};

// The key-file name of the type; "" for a value outside the enumeration.
std::string getDBKeyFileName(DatabaseEncryptionKeyType type);

// `baseDirectory`, `account` and the type's file name joined with "/" exactly as given (no
// part dropped or normalised); the bare file name when the base directory is empty.
std::string getDBKeyFilePath(const std::string& account, const std::string& baseDirectory,
                             DatabaseEncryptionKeyType type);
// The same with `prefix` followed by "temp_index_v2.tmp" as the file name.
std::string getIPCKeyFilePath(const std::string& account, const std::string& baseDirectory, const std::string& prefix);

// The file's bytes when it holds 1 to 8191 of them; empty, with an Error line, when it is
// missing, cannot be opened or has another size.
std::vector<unsigned char> readDBKeyFile(const std::string& path);
// Writes the bytes as the file's whole content, owner-only (0600), replacing the old file in
// one step, so it is never seen half written. Missing folders are made owner-only (0700).
// False, with an Error line, when the file cannot be written.
bool writeDBKeyFile(const std::string& path, const std::vector<unsigned char>& bytes);
// Removes the file; false, with a log line, when there is none or it cannot be removed.
bool removeDBKeyFile(const std::string& path);

// The account name of a key: the identifier, followed for Local and PreLogin by the unsigned
// decimal 64-bit hash of "local" or "preLogin".
std::string generateNewSalt(const std::string& identifier, DatabaseEncryptionKeyType type);

}  // namespace encryption
