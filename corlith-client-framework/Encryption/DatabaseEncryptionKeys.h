#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Encryption/DatabaseKeyFiles.h"
#include "Encryption/EncryptionKeyStorageSettings.h"

class ICorlithClient;

// The framework's database-key requests: each makes a key storage
// (IEncryptionKeyStorageUtils::CreateInstance), hands it the request and lets it go. What they
// promise is the storage's (IEncryptionKeyStorageUtils.h); a null client is never
// dereferenced: the storage refuses it with std::invalid_argument.
namespace encryption {

std::vector<unsigned char> getEncryptionKeyForDatabase(const std::shared_ptr<ICorlithClient>& client,
                                                       const std::string& identifier, DatabaseEncryptionKeyType type);
std::vector<unsigned char> getRawEncryptionKeyForDatabase(const std::shared_ptr<ICorlithClient>& client,
                                                          const std::string& account);
std::vector<unsigned char> createEncryptionKeyForDatabase(const std::shared_ptr<ICorlithClient>& client,
                                                          const std::string& identifier,
                                                          DatabaseEncryptionKeyType type);
void deleteEncryptionKeyForDatabase(const std::shared_ptr<ICorlithClient>& client, const std::string& identifier,
                                    DatabaseEncryptionKeyType type);

std::vector<unsigned char> createEncryptionKeyForDatabase(const EncryptionKeyStorageSettings& settings);
bool keyExists(const EncryptionKeyStorageSettings& settings);
std::vector<unsigned char> getEncryptionKeyForDatabase(const EncryptionKeyStorageSettings& settings);
void deleteEncryptionKeyForDatabase(const EncryptionKeyStorageSettings& settings);

}  // namespace encryption
