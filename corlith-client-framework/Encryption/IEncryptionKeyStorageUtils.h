#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Encryption/DatabaseKeyFiles.h"
#include "Encryption/EncryptionKeyStorageSettings.h"

class ICorlithClient;

namespace encryption {

// Keeps database keys (32 random bytes) enciphered in the user's keychain, and moves keys of
// the older on-disk format there the first time they are asked for.
//
// Any thread. Keys come back as byte vectors; an empty vector means there is none or it
// could not be had (the reason is logged). The operations that take a client throw
// std::invalid_argument "Pointer is NULL!" for a null one; random-data failures
// (insufficient_entropy_exception) propagate out of create and get.
class IEncryptionKeyStorageUtils {
public:
    using Bytes = std::vector<unsigned char>;

    // A new storage; the name selects nothing.
    static std::shared_ptr<IEncryptionKeyStorageUtils> CreateInstance(const std::string& name);

    virtual ~IEncryptionKeyStorageUtils() = default;

    // The settings twins below, with settings made from the client (its database folder,
    // keychain service and access group) and the account of `identifier` and `type`.
    virtual Bytes createKeyForDatabaseInStorage(const std::shared_ptr<ICorlithClient>& client,
                                                const std::string& identifier, DatabaseEncryptionKeyType type) = 0;
    virtual Bytes getKeyForDatabaseFromStorage(const std::shared_ptr<ICorlithClient>& client,
                                               const std::string& identifier, DatabaseEncryptionKeyType type) = 0;
    // The stored bytes under `account` (taken as it is), not deciphered.
    virtual Bytes getRawKeyForDatabaseFromStorage(const std::shared_ptr<ICorlithClient>& client,
                                                  const std::string& account) = 0;
    virtual void deleteKeyForDatabaseFromStorage(const std::shared_ptr<ICorlithClient>& client,
                                                 const std::string& identifier, DatabaseEncryptionKeyType type) = 0;

    // Whether a key is there: in the keychain, or as a legacy key file still to be moved.
    virtual bool keyExists(const EncryptionKeyStorageSettings& settings) = 0;
    // A new key, stored (replacing an older one) unless the database is in memory; empty when
    // it could not be stored.
    virtual Bytes createKeyForDatabaseInStorage(const EncryptionKeyStorageSettings& settings) = 0;
    // The stored key, or the legacy file's key moved into the keychain.
    virtual Bytes getKeyForDatabaseFromStorage(const EncryptionKeyStorageSettings& settings) = 0;
    // Removes the keychain item (a legacy file stays); false when there was none or it failed.
    virtual bool deleteKeyForDatabaseFromStorage(const EncryptionKeyStorageSettings& settings) = 0;
};

}  // namespace encryption
