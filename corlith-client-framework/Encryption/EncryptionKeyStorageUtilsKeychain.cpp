/*
 * Keeps database keys as enciphered keychain items and moves keys from legacy files into the
 * keychain. Client-based calls are turned into settings first, except the raw read, which goes
 * straight to the item. A create makes a random key, enciphers its text and stores it; a get looks
 * the item up and deciphers it, or falls back to migration when the item is missing. The salt
 * serves as both account and cipher mask, so the same salt must be used throughout a key's life.
 * The settings-based operations share one process-wide mutex, which the helpers beneath them
 * expect to be held already.
 */
#include "Encryption/EncryptionKeyStorageUtilsKeychain.h"

#include <mutex>
#include <stdexcept>

#include <openssl/crypto.h>

#include "Base/StringUtils.h"
#include "Core/Assert.h"
#include "Core/ICorlithClient.h"
#include "Core/LogMacros.h"
#include "Encryption/EncryptionUtils.h"
#include "Encryption/KeyEncryptionValues.h"
#include "Utilities/Base64.h"
#include "Utilities/FileUtils.h"
#include "platform/system/Keychain.h"

namespace encryption {
namespace {

constexpr std::size_t kKeySize = 32;
const char* const kInMemoryDatabase = ":memory:";

// Keeps a get from meeting a create or a migration of the same key half way, and two
// migrations of one file from racing.
std::mutex& storageMutex() {
    // Process-wide because each request may come through a new storage object. The mutex is not
    // recursive: the four settings-based operations lock it, so they must not call one another,
    // and the helpers they call must not lock it.
    static std::mutex mutex;
    return mutex;
}

platform::KeychainItemKey itemKey(const std::string& account, const std::string& service,
                                  const std::string& accessGroup) {
    // The order changes here from account, service to service, account. All three are strings, so
    // a mix-up would compile and address another item.
    return {service, account, accessGroup};
}

// Wipes the plain text of a key when it goes.
struct ScopedWipe {
    // Held by reference, so the wipe covers whatever the string contains at the end of the scope,
    // even if it was filled after the guard was made. Declare the guard after its string: locals
    // are destroyed in reverse order, and the string must still be alive.
    std::string& text;
    ~ScopedWipe() { OPENSSL_cleanse(&text[0], text.size()); }
};

}  // namespace

// The argument is unused: the service name comes with each request, from the settings or the
// client.
std::shared_ptr<IEncryptionKeyStorageUtils> IEncryptionKeyStorageUtils::CreateInstance(const std::string&) {
    return std::make_shared<EncryptionKeyStorageUtilsApple>();
}

std::string EncryptionKeyStorageUtilsApple::getKeyChainIdOrDefault(const std::string& name) {
    return name.empty() ? kDefaultKeyChainId : name;
}

EncryptionKeyStorageSettings EncryptionKeyStorageUtilsApple::buildEncryptionKeyStorageSettings(
    const std::shared_ptr<ICorlithClient>&) {
    EncryptionKeyStorageSettings settings;
    settings.databaseDirectory = getDBKeyFilePath(".", "logging", DatabaseEncryptionKeyType::Default);
    // Gives "com.halvo.brumo.logging", so this key lies under a service of its own, apart from the
    // default one.
    settings.keyChainId = std::string("com.halvo.brumo.") + "logging";
    settings.salt = "logging";
    return settings;
}

EncryptionKeyStorageSettings EncryptionKeyStorageUtilsApple::settingsFromClient(
    const std::shared_ptr<ICorlithClient>& client, const std::string& identifier, DatabaseEncryptionKeyType type) {
    // Thrown before any lock is taken or the keychain is touched, so a refused call leaves no
    // trace.
    if (!client) throw std::invalid_argument("Pointer is NULL!");
    EncryptionKeyStorageSettings settings;
    settings.databaseDirectory = client->getDatabaseDirectory(false);
    // Passed on as the client gives it, even when empty; the settings-based operations each put in
    // the default service, which keeps them all on the same item.
    settings.keyChainId = client->getKeyChainId();
    settings.accessGroup = client->getKeyChainAccessGroup();
    // For identifier "42" the Default key gets the salt "42", while Local and PreLogin append
    // their hash, so the three keys of one user are separate items.
    settings.salt = generateNewSalt(identifier, type);
    return settings;
}

IEncryptionKeyStorageUtils::Bytes EncryptionKeyStorageUtilsApple::createKeyForDatabaseInStorage(
    const std::shared_ptr<ICorlithClient>& client, const std::string& identifier, DatabaseEncryptionKeyType type) {
    return createKeyForDatabaseInStorage(settingsFromClient(client, identifier, type));
}

IEncryptionKeyStorageUtils::Bytes EncryptionKeyStorageUtilsApple::getKeyForDatabaseFromStorage(
    const std::shared_ptr<ICorlithClient>& client, const std::string& identifier, DatabaseEncryptionKeyType type) {
    return getKeyForDatabaseFromStorage(settingsFromClient(client, identifier, type));
}

// Skips deciphering, migration and the mutex: the result is the item's content as stored. For a
// Local or PreLogin key the caller must pass the full salt, not the bare identifier.
IEncryptionKeyStorageUtils::Bytes EncryptionKeyStorageUtilsApple::getRawKeyForDatabaseFromStorage(
    const std::shared_ptr<ICorlithClient>& client, const std::string& account) {
    return getValueFromKeyChain(client, account);
}

void EncryptionKeyStorageUtilsApple::deleteKeyForDatabaseFromStorage(const std::shared_ptr<ICorlithClient>& client,
                                                                     const std::string& identifier,
                                                                     DatabaseEncryptionKeyType type) {
    deleteKeyForDatabaseFromStorage(settingsFromClient(client, identifier, type));
}

bool EncryptionKeyStorageUtilsApple::keyExists(const EncryptionKeyStorageSettings& settings) {
    std::lock_guard<std::mutex> lock(storageMutex());
    Bytes data;
    // An error code converts to false on success, so the negation means that the item was found.
    if (!lookupValue(settings.salt, getKeyChainIdOrDefault(settings.keyChainId), settings.accessGroup, data)) {
        OPENSSL_cleanse(data.data(), data.size());
        return true;
    }
    // A key still in its legacy file exists too: a new one made in its place would orphan
    // every database enciphered with it.
    return FileUtils().exists(
        getDBKeyFilePath(settings.salt, settings.databaseDirectory, DatabaseEncryptionKeyType::Default));
}

// Storing goes through an update when the salt already has an item, so a second create replaces
// the first key, and databases enciphered with that one can no longer be opened. Callers check
// keyExists first when that matters.
IEncryptionKeyStorageUtils::Bytes EncryptionKeyStorageUtilsApple::createKeyForDatabaseInStorage(
    const EncryptionKeyStorageSettings& settings) {
    // The key comes in two forms: the encoded text is what gets enciphered and stored, the raw
    // bytes are what the caller receives.
    RandomData key = generateRandomData(kKeySize, false);
    ScopedWipe wipe{key.encoded};
    // Moved out, never copied: a copy would leave the key in the freed buffer of the original.
    if (StringUtils::startsWith(settings.databaseDirectory, kInMemoryDatabase)) return std::move(key.bytes);
    // Locked only now, as neither making the random key nor the in-memory case touches the
    // storage.
    std::lock_guard<std::mutex> lock(storageMutex());
    if (encryptKeyAndWriteToKeychain(settings.salt, key.encoded, getKeyChainIdOrDefault(settings.keyChainId),
                                     settings.accessGroup)) {
        return std::move(key.bytes);
    }
    // A key that could not be stored is withheld: a database enciphered with it could not be
    // opened again after a restart.
    OPENSSL_cleanse(key.bytes.data(), key.bytes.size());
    return {};
}

// An empty result covers several cases: no key anywhere, a keychain that failed, or a key that
// could not be deciphered. Only the log tells them apart.
IEncryptionKeyStorageUtils::Bytes EncryptionKeyStorageUtilsApple::getKeyForDatabaseFromStorage(
    const EncryptionKeyStorageSettings& settings) {
    const std::string service = getKeyChainIdOrDefault(settings.keyChainId);
    std::lock_guard<std::mutex> lock(storageMutex());
    Bytes stored;
    const std::error_code error = lookupValue(settings.salt, service, settings.accessGroup, stored);
    if (!error) {
        CORLITH_LOG_DEBUG("Attempting to decrypt the DB Key.");
        // The keychain item takes precedence: if it cannot be deciphered the result is empty, and
        // the legacy file is not tried.
        return decryptAndDecodeKey(settings.salt, stored, false);
    }
    // A keychain that could not answer says nothing about the key: the legacy file, the only
    // other copy, is left alone.
    if (error != platform::KeychainErrc::ItemNotFound) return {};
    CORLITH_LOG_DEBUG("No DB key found in OSX keychain");
    return handleMigrationToKeychainStorage(settings.salt, settings.databaseDirectory, service, settings.accessGroup);
}

// Returns false both when the removal failed and when there was no item.
bool EncryptionKeyStorageUtilsApple::deleteKeyForDatabaseFromStorage(const EncryptionKeyStorageSettings& settings) {
    std::lock_guard<std::mutex> lock(storageMutex());
    return deleteValueFromKeychain(settings.salt, getKeyChainIdOrDefault(settings.keyChainId), settings.accessGroup);
}

bool EncryptionKeyStorageUtilsApple::encryptKeyAndWriteToKeychain(const std::string& salt, const std::string& keyText,
                                                                  const std::string& service,
                                                                  const std::string& accessGroup) {
    // Migration passes an empty text when the legacy file could not be deciphered; refusing it
    // here is what keeps that file from being removed.
    if (keyText.empty()) return false;
    const std::optional<KeyEncryptionPair> values = KeyEncryptionValues::current();
    Bytes cipherText;
    // `values` is tested first because it is dereferenced in the same condition. Enciphering is
    // finished before the keychain is touched, so a failure here leaves an existing item as it
    // was. A 32-byte key is 44 characters of base64, which CBC padding brings to 48 bytes.
    if (!values || !encryptAES256(salt, keyText, values->iv, *values->keyText.str(), cipherText)) {
        CORLITH_LOG_ERROR("Cannot encrypt newly created database key.");
        return false;
    }
    const bool success = createOrUpdateValueInKeychain(salt, cipherText, service, accessGroup);
    if (!success) {
        CORLITH_ASSERT(success);
        CORLITH_LOG_ERROR("Cannot add encrypted key to the keychain");
    }
    return success;
}

IEncryptionKeyStorageUtils::Bytes EncryptionKeyStorageUtilsApple::decryptAndDecodeKey(const std::string& salt,
                                                                                      const Bytes& stored,
                                                                                      bool legacy) {
    if (stored.empty()) return {};
    // The flag selects the values here and the cipher below; the two must stay paired, AES-128
    // with the legacy values and AES-256 with the current ones.
    const std::optional<KeyEncryptionPair> values =
        legacy ? KeyEncryptionValues::legacy() : KeyEncryptionValues::current();
    std::string keyText;
    // Set up before deciphering, so that text left behind by a failed attempt is wiped too.
    ScopedWipe wipe{keyText};
    const bool deciphered =
        values && (legacy ? decryptAES128(salt, stored, values->iv, *values->keyText.str(), keyText)
                          : decryptAES256(salt, stored, values->iv, *values->keyText.str(), keyText));
    if (!deciphered) {
        CORLITH_LOG_ERROR("Cannot decrypt the database key.");
        return {};
    }
    // For a good key, 44 characters decode to 32 bytes; the size check below turns away anything
    // else.
    Bytes result = Base64::decode(keyText);
    CORLITH_LOG_DEBUG("Successfully decrypted the database key. Size: " << result.size());
    if (result.size() != kKeySize) {
        CORLITH_ASSERT(result.size() == 32);
        // A key of another size is not the key a database was enciphered with; handing it out
        // would let the caller open, or create, a database under the wrong key.
        OPENSSL_cleanse(result.data(), result.size());
        return {};
    }
    return result;
}

IEncryptionKeyStorageUtils::Bytes EncryptionKeyStorageUtilsApple::handleMigrationToKeychainStorage(
    const std::string& salt, const std::string& databaseDirectory, const std::string& service,
    const std::string& accessGroup) {
    // Must be the same path that keyExists tests. With database folder "/db" and salt "42" it is
    // "/db/42/temp_index_v2.tmp".
    const std::string path = getDBKeyFilePath(salt, databaseDirectory, DatabaseEncryptionKeyType::Default);
    const Bytes fileBytes = readDBKeyFile(path);
    // A missing, unreadable or wrongly sized file ends the get with an empty key, just as if none
    // had ever been made.
    if (fileBytes.empty()) return {};
    if (!KeyEncryptionValues::legacy()) {
        CORLITH_LOG_WARN("The legacy key-encryption values are not configured: the DB key file stays where it is.");
        return {};
    }
    CORLITH_LOG_DEBUG("Performing DB key migration");
    Bytes key = decryptAndDecodeKey(salt, fileBytes, true);
    // An empty key stays an empty text, which the write below refuses, so one failure path serves
    // both a failed deciphering and a failed store.
    std::string keyText = key.empty() ? std::string() : Base64::encode(key);
    ScopedWipe wipe{keyText};
    // If only the store fails, the deciphered key is still returned: the database can be opened
    // now, and the next get tries the move again.
    const bool bKeyChainCreateValueResult = encryptKeyAndWriteToKeychain(salt, keyText, service, accessGroup);
    if (!bKeyChainCreateValueResult) {
        CORLITH_ASSERT(bKeyChainCreateValueResult);
        CORLITH_LOG_DEBUG("Failed to migrate DB Key.");
        // The file is the only copy of the key: it stays for a later attempt, also when it
        // could not be deciphered now (the configuration may be mended).
        return key;
    }
    // Comes last, once the keychain holds the key. Should the file survive the removal, later gets
    // find the item first and do not read it.
    removeDBKeyFile(path);
    return key;
}

// The lookup decides between three ways: an item found is updated, one not found is added, and
// with any other error nothing is written, since an item might be there unseen.
bool EncryptionKeyStorageUtilsApple::createOrUpdateValueInKeychain(const std::string& account, const Bytes& data,
                                                                   const std::string& service,
                                                                   const std::string& accessGroup) {
    Bytes existing;
    const std::error_code error = lookupValue(account, service, accessGroup, existing);
    // Only the outcome of the lookup matters. After an error `existing` has been cleared, and the
    // wipe covers zero bytes.
    OPENSSL_cleanse(existing.data(), existing.size());
    if (!error) return updateValueInKeyChain(account, data, service, accessGroup);
    if (error != platform::KeychainErrc::ItemNotFound) return false;
    // The lookup has just found nothing, so false is the usual answer here, along with a warning
    // in the log; it does not stop the add.
    if (deleteValueFromKeychain(account, service, accessGroup)) {
        CORLITH_LOG_DEBUG("deleted value from keychain before adding it");
    }
    return addValueToKeyChain(account, data, service, accessGroup);
}

bool EncryptionKeyStorageUtilsApple::addValueToKeyChain(const std::string& account, const Bytes& data,
                                                        const std::string& service, const std::string& accessGroup) {
    return storeItem(account, data, service, accessGroup, "add value to", "added value to");
}

bool EncryptionKeyStorageUtilsApple::updateValueInKeyChain(const std::string& account, const Bytes& data,
                                                           const std::string& service, const std::string& accessGroup) {
    return storeItem(account, data, service, accessGroup, "update value in", "updated value in");
}

// The keychain replaces an item of the same attributes in place, so adding and updating are one
// call; only what the log says differs.
bool EncryptionKeyStorageUtilsApple::storeItem(const std::string& account, const Bytes& data,
                                               const std::string& service, const std::string& accessGroup,
                                               const char* failed, const char* succeeded) {
    std::string detail;
    const std::error_code error =
        platform::Keychain::store(itemKey(account, service, accessGroup), service, data, &detail);
    if (error) {
        CORLITH_LOG_ERROR("Failed to " << failed << " the keychain: " << service << " Error code: " << error.value()
                                       << " " << detail);
        return false;
    }
    CORLITH_LOG_INFO("Successfully " << succeeded << " the keychain: " << service);
    return true;
}

// Drops the error code, so a missing item and a failing keychain both give an empty result;
// callers that must tell them apart use lookupValue.
IEncryptionKeyStorageUtils::Bytes EncryptionKeyStorageUtilsApple::getValueFromKeyChainById(
    const std::string& account, const std::string& service, const std::string& accessGroup) {
    Bytes data;
    lookupValue(account, service, accessGroup, data);
    return data;
}

std::error_code EncryptionKeyStorageUtilsApple::lookupValue(const std::string& account, const std::string& service,
                                                            const std::string& accessGroup, Bytes& data) {
    std::string detail;
    const std::error_code error = platform::Keychain::lookup(itemKey(account, service, accessGroup), data, &detail);
    if (error) {
        // Absence is an ordinary outcome, for instance before a key is first created, yet it is
        // logged as a warning like the real failures, with the error's general message as its
        // detail.
        if (error == platform::KeychainErrc::ItemNotFound) detail = error.message();
        CORLITH_LOG_WARN("Failed to read from OSX Keychain: " << service << " Error code: " << error.value() << " "
                                                              << detail);
        // Callers may rely on `data` being empty after any error, whatever the keychain call left
        // in it.
        data.clear();
        return error;
    }
    CORLITH_LOG_DEBUG("Successfully read value from OSX KeyChain. Buffer size: " << data.size());
    return {};
}

bool EncryptionKeyStorageUtilsApple::deleteValueFromKeychain(const std::string& account, const std::string& service,
                                                             const std::string& accessGroup) {
    std::string detail;
    const std::error_code error = platform::Keychain::remove(itemKey(account, service, accessGroup), &detail);
    if (error) {
        // A missing item is reported as false as well; only the logged code and message
        // distinguish it from a failure.
        if (error == platform::KeychainErrc::ItemNotFound) detail = error.message();
        CORLITH_LOG_WARN("Failed to delete value from the keychain: " << service << " Error code: " << error.value()
                                                                      << " " << detail);
        return false;
    }
    CORLITH_LOG_INFO("Successfully deleted value from the keychain: " << service);
    return true;
}

IEncryptionKeyStorageUtils::Bytes EncryptionKeyStorageUtilsApple::getValueFromKeyChain(
    const std::shared_ptr<ICorlithClient>& client, const std::string& account) {
    // Checked here too, because the raw read does not pass through settingsFromClient.
    if (!client) throw std::invalid_argument("Pointer is NULL!");
    // Uses the same service, default and access group as the settings built from a client, so a
    // raw read reaches the very item that a create through that client wrote.
    return getValueFromKeyChainById(account, getKeyChainIdOrDefault(client->getKeyChainId()),
                                    client->getKeyChainAccessGroup());
}

}  // namespace encryption
