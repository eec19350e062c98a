/*
 * Passes requests for database keys to a key storage made anew for each call, through two sets of
 * overloads. One set takes a client with an identifier or account, from which the storage works
 * out the keychain names and, for typed keys, the salt; the other takes settings with those values
 * filled in. Nothing is held between calls, so an empty vector or an exception comes from the
 * storage.
 */
#include "Encryption/DatabaseEncryptionKeys.h"

#include "Core/ICorlithClient.h"
#include "Encryption/IEncryptionKeyStorageUtils.h"

namespace encryption {
namespace {

std::shared_ptr<IEncryptionKeyStorageUtils> storageFor(const std::shared_ptr<ICorlithClient>& client) {
    return IEncryptionKeyStorageUtils::CreateInstance(client ? client->getKeyChainId() : std::string());
}

// The settings bring their own keychain id, and CreateInstance ignores its argument, so the id
// passed here has no bearing on which item is used.
std::shared_ptr<IEncryptionKeyStorageUtils> storage() { return IEncryptionKeyStorageUtils::CreateInstance(""); }

}  // namespace

// Can change what is stored: a key found only in its legacy file is moved into the keychain on the
// way.
std::vector<unsigned char> getEncryptionKeyForDatabase(const std::shared_ptr<ICorlithClient>& client,
                                                       const std::string& identifier, DatabaseEncryptionKeyType type) {
    return storageFor(client)->getKeyForDatabaseFromStorage(client, identifier, type);
}

// Hands back the item's bytes still enciphered; `account` is used as given, without a type suffix.
std::vector<unsigned char> getRawEncryptionKeyForDatabase(const std::shared_ptr<ICorlithClient>& client,
                                                          const std::string& account) {
    return storageFor(client)->getRawKeyForDatabaseFromStorage(client, account);
}

// Replaces a key already stored under the same account.
std::vector<unsigned char> createEncryptionKeyForDatabase(const std::shared_ptr<ICorlithClient>& client,
                                                          const std::string& identifier,
                                                          DatabaseEncryptionKeyType type) {
    return storageFor(client)->createKeyForDatabaseInStorage(client, identifier, type);
}

void deleteEncryptionKeyForDatabase(const std::shared_ptr<ICorlithClient>& client, const std::string& identifier,
                                    DatabaseEncryptionKeyType type) {
    storageFor(client)->deleteKeyForDatabaseFromStorage(client, identifier, type);
}

std::vector<unsigned char> createEncryptionKeyForDatabase(const EncryptionKeyStorageSettings& settings) {
    return storage()->createKeyForDatabaseInStorage(settings);
}

bool keyExists(const EncryptionKeyStorageSettings& settings) { return storage()->keyExists(settings); }

std::vector<unsigned char> getEncryptionKeyForDatabase(const EncryptionKeyStorageSettings& settings) {
    return storage()->getKeyForDatabaseFromStorage(settings);
}

void deleteEncryptionKeyForDatabase(const EncryptionKeyStorageSettings& settings) {
    storage()->deleteKeyForDatabaseFromStorage(settings);
}

}  // namespace encryption
