#pragma once

#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "Encryption/EncryptionKeyStorageUtils.h"

namespace encryption {

// The keychain storage. A key is kept as a keychain item (service: the settings' keychain id
// or "com.halvo.brumo.encrypt-key"; account: the salt; the access group when one is given)
// holding the key's base64 text enciphered with AES-256-CBC under the current key-encryption
// values (KeyEncryptionValues.h) and the salt as mask: 48 bytes. A legacy key file (the same
// text under AES-128-CBC and the legacy values, at getDBKeyFilePath(salt, database folder,
// Default)) is moved into the keychain on the first get.
//
// The platform keychain (platform/system/Keychain.h) has no access lists, accessibility classes or
// trusted companion programs: items are the user's, reachable by the user's programs while
// the session's keyring is unlocked. Without a keyring every operation fails; keys are never
// kept anywhere else.
//
// No state of its own; any thread. Creating, reading, moving and deleting keys are serialised
// within the process, so a get never sees half of a create; a keychain that cannot be read
// is never taken for one without the key (nothing is deleted or replaced on such an error).
class EncryptionKeyStorageUtilsApple : public EncryptionKeyStorageUtils {
public:
    static constexpr const char* kDefaultKeyChainId = "com.halvo.brumo.encrypt-key";

    Bytes createKeyForDatabaseInStorage(const std::shared_ptr<ICorlithClient>& client, const std::string& identifier,
                                        DatabaseEncryptionKeyType type) override;
    Bytes getKeyForDatabaseFromStorage(const std::shared_ptr<ICorlithClient>& client, const std::string& identifier,
                                       DatabaseEncryptionKeyType type) override;
    Bytes getRawKeyForDatabaseFromStorage(const std::shared_ptr<ICorlithClient>& client,
                                          const std::string& account) override;
    void deleteKeyForDatabaseFromStorage(const std::shared_ptr<ICorlithClient>& client, const std::string& identifier,
                                         DatabaseEncryptionKeyType type) override;

    bool keyExists(const EncryptionKeyStorageSettings& settings) override;
    Bytes createKeyForDatabaseInStorage(const EncryptionKeyStorageSettings& settings) override;
    Bytes getKeyForDatabaseFromStorage(const EncryptionKeyStorageSettings& settings) override;
    bool deleteKeyForDatabaseFromStorage(const EncryptionKeyStorageSettings& settings) override;

    // The name, or the default service when it is empty.
    static std::string getKeyChainIdOrDefault(const std::string& name);
    // The settings of the "logging" key; the client is not read.
    static EncryptionKeyStorageSettings buildEncryptionKeyStorageSettings(
        const std::shared_ptr<ICorlithClient>& client);

    // Enciphers the key text and stores it under the salt; false for an empty text.
    bool encryptKeyAndWriteToKeychain(const std::string& salt, const std::string& keyText, const std::string& service,
                                      const std::string& accessGroup);
    // The key deciphered with the current (or legacy) values and decoded; empty when that
    // fails or it is not 32 bytes long.
    Bytes decryptAndDecodeKey(const std::string& salt, const Bytes& stored, bool legacy);
    // The legacy file's key, stored in the keychain; the file goes only once the key is there.
    Bytes handleMigrationToKeychainStorage(const std::string& salt, const std::string& databaseDirectory,
                                           const std::string& service, const std::string& accessGroup);
    bool createOrUpdateValueInKeychain(const std::string& account, const Bytes& data, const std::string& service,
                                       const std::string& accessGroup);
    bool addValueToKeyChain(const std::string& account, const Bytes& data, const std::string& service,
                            const std::string& accessGroup);
    bool updateValueInKeyChain(const std::string& account, const Bytes& data, const std::string& service,
                               const std::string& accessGroup);
    Bytes getValueFromKeyChainById(const std::string& account, const std::string& service,
                                   const std::string& accessGroup);
    bool deleteValueFromKeychain(const std::string& account, const std::string& service,
                                 const std::string& accessGroup);
    Bytes getValueFromKeyChain(const std::shared_ptr<ICorlithClient>& client, const std::string& account);

private:
    bool storeItem(const std::string& account, const Bytes& data, const std::string& service,
                   const std::string& accessGroup, const char* failed, const char* succeeded);
    // The lookup with its outcome: ItemNotFound apart from the failures.
    std::error_code lookupValue(const std::string& account, const std::string& service, const std::string& accessGroup,
                                Bytes& data);
    static EncryptionKeyStorageSettings settingsFromClient(const std::shared_ptr<ICorlithClient>& client,
                                                           const std::string& identifier,
                                                           DatabaseEncryptionKeyType type);
};

}  // namespace encryption
