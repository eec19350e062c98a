#include "Encryption/KeyEncryptionValues.h"

#include <chrono>
#include <memory>
#include <mutex>

#include <openssl/crypto.h>

#include "Core/LogMacros.h"
#include "Encryption/EncryptionUtils.h"
#include "Utilities/Base64.h"
#include "Utilities/FilePathUtils.h"
#include "Utilities/ServiceAddressSetting.h"
#include "platform/system/FileLock.h"
#include "platform/system/FileManager.h"
#include "platform/system/Folders.h"
#include "platform/system/Keychain.h"

namespace encryption {
namespace {

constexpr std::size_t kIVSize = 16;
// The form of a drawn key text: 36 random bytes, 48 characters of base64.
constexpr std::size_t kDrawnKeyBytes = 36;
constexpr std::size_t kDrawnKeyTextSize = 48;
constexpr std::size_t kCurrentKeyMinimum = 32;  // AES-256
constexpr std::size_t kLegacyKeyMinimum = 16;   // AES-128
constexpr const char* kDrawingLockName = "key-encryption.lock";

// A pair from text: a key text decoding to at least `minimumKey` bytes and an IV of 16.
std::optional<KeyEncryptionPair> makePair(const std::string& keyText, const std::vector<unsigned char>& iv,
                                          std::size_t minimumKey) {
    std::vector<unsigned char> material = Base64::decode(keyText);
    const bool usable = material.size() >= minimumKey && iv.size() == kIVSize;
    OPENSSL_cleanse(material.data(), material.size());
    if (!usable) return std::nullopt;
    return KeyEncryptionPair{corlith::encrypted_std_string(keyText), iv};
}

enum class Configured { No, Yes, Broken };

// The pair of the two settings: No when neither is set, Broken when only one is or a value
// is malformed.
Configured fromSettings(const char* keySetting, const char* ivSetting, std::size_t minimumKey,
                        std::optional<KeyEncryptionPair>& pair) {
    std::optional<std::string> keyText = ServiceAddressSetting::read(keySetting);
    const std::optional<std::string> ivText = ServiceAddressSetting::read(ivSetting);
    const bool hasKey = keyText && !keyText->empty();
    const bool hasIV = ivText && !ivText->empty();
    if (!hasKey && !hasIV) return Configured::No;
    if (hasKey && hasIV) pair = makePair(*keyText, Base64::decode(*ivText), minimumKey);
    if (keyText) OPENSSL_cleanse(&(*keyText)[0], keyText->size());
    if (!pair) {
        CORLITH_LOG_ERROR("The settings " << keySetting << " and " << ivSetting
                                          << " must both hold base64 text: a key of at least " << minimumKey
                                          << " bytes and an initialisation vector of " << kIVSize << " bytes.");
        return Configured::Broken;
    }
    return Configured::Yes;
}

std::optional<KeyEncryptionPair> fromKeychainItem(const std::vector<unsigned char>& item) {
    if (item.size() != kDrawnKeyTextSize + kIVSize) return std::nullopt;
    const std::string keyText(item.begin(), item.begin() + kDrawnKeyTextSize);
    return makePair(keyText, std::vector<unsigned char>(item.begin() + kDrawnKeyTextSize, item.end()),
                    kCurrentKeyMinimum);
}

std::mutex& drawingMutex() {
    static std::mutex mutex;
    return mutex;
}

// How long a process waits for another one that is drawing: the other may be waiting for the
// user at the keyring's unlock prompt.
constexpr std::chrono::seconds kDrawingLockWait(120);

// Takes the lock under which the user's processes draw the pair one at a time, in a folder of
// the user's state that only the user may enter.
bool lockDrawing(std::unique_ptr<platform::FileLock>& lock) {
    const std::string library = platform::libraryFolder();
    if (library.empty()) {
        CORLITH_LOG_ERROR("Failed to find the folder for the key-encryption values' lock.");
        return false;
    }
    const std::string folder = library + "/" + FilePathUtils::getAppDirectoryName();
    std::error_code error;
    if (!platform::FileManager::isDirectory(folder)) {
        error = platform::FileManager::createDirectory(folder, true, platform::permissions::OwnerOnlyFolder);
    }
    if (!error || error == std::errc::file_exists) error = platform::FileManager::restrictToOwner(folder);
    if (!error) error = platform::FileLock::acquire(folder + "/" + kDrawingLockName, kDrawingLockWait, lock);
    if (error) {
        CORLITH_LOG_ERROR("Failed to take the lock for drawing the key-encryption values in " << folder << ": "
                                                                                              << error.message());
        return false;
    }
    return true;
}

// Draws a pair and stores it; with the drawing lock held, so no other process draws its own
// pair meanwhile and replaces this one after keys have been enciphered under it.
std::error_code drawAndStore(const platform::KeychainItemKey& key, std::string& detail) {
    RandomData keyText = generateRandomData(kDrawnKeyBytes, false);
    RandomData iv = generateRandomData(kIVSize, false);
    std::vector<unsigned char> drawn;
    drawn.reserve(kDrawnKeyTextSize + kIVSize);
    drawn.assign(keyText.encoded.begin(), keyText.encoded.end());
    drawn.insert(drawn.end(), iv.bytes.begin(), iv.bytes.end());
    // The drawn material leaves no copy behind in freed memory.
    OPENSSL_cleanse(keyText.bytes.data(), keyText.bytes.size());
    OPENSSL_cleanse(&keyText.encoded[0], keyText.encoded.size());
    OPENSSL_cleanse(iv.bytes.data(), iv.bytes.size());
    const std::error_code error = platform::Keychain::store(key, "Halvo database key encryption", drawn, &detail);
    OPENSSL_cleanse(drawn.data(), drawn.size());
    return error;
}

// The pair kept in the keychain, drawn and stored when there is none yet.
std::optional<KeyEncryptionPair> fromKeychain() {
    const platform::KeychainItemKey key{KeyEncryptionValues::kKeychainService, KeyEncryptionValues::kKeychainAccount,
                                        ""};
    std::lock_guard<std::mutex> lock(drawingMutex());
    std::vector<unsigned char> item;
    std::string detail;
    std::error_code error = platform::Keychain::lookup(key, item, &detail);
    std::unique_ptr<platform::FileLock> drawing;
    if (error == platform::KeychainErrc::ItemNotFound) {
        // The keychain can only replace an item, never add one only if it is absent: whoever
        // found it missing must look again under the lock, since another process may have
        // stored a pair in between and enciphered keys under it already.
        if (!lockDrawing(drawing)) return std::nullopt;
        error = platform::Keychain::lookup(key, item, &detail);
    }
    if (error && error != platform::KeychainErrc::ItemNotFound) {
        // Only a keychain that says there is no item may get a new one: replacing a pair that
        // could not be read would make every key stored under it unreadable.
        CORLITH_LOG_ERROR("Failed to read the key-encryption values from the keychain. Error code: " << error.value()
                                                                                                     << " " << detail);
        return std::nullopt;
    }
    if (error) {
        error = drawAndStore(key, detail);
        if (error) {
            CORLITH_LOG_ERROR("Failed to store the key-encryption values in the keychain. Error code: "
                              << error.value() << " " << detail);
            return std::nullopt;
        }
        CORLITH_LOG_INFO("Drew the key-encryption values and stored them in the keychain.");
        error = platform::Keychain::lookup(key, item, &detail);
        if (error) {
            CORLITH_LOG_ERROR("Failed to read the key-encryption values back from the keychain. Error code: "
                              << error.value() << " " << detail);
            return std::nullopt;
        }
    }
    std::optional<KeyEncryptionPair> pair = fromKeychainItem(item);
    OPENSSL_cleanse(item.data(), item.size());
    if (!pair) CORLITH_LOG_ERROR("The keychain's key-encryption values are damaged.");
    return pair;
}

}  // namespace

std::optional<KeyEncryptionPair> KeyEncryptionValues::current() {
    std::optional<KeyEncryptionPair> pair;
    switch (fromSettings(kCurrentKeySetting, kCurrentIVSetting, kCurrentKeyMinimum, pair)) {
        case Configured::Yes: return pair;
        case Configured::Broken: return std::nullopt;
        case Configured::No: break;
    }
    return fromKeychain();
}

std::optional<KeyEncryptionPair> KeyEncryptionValues::legacy() {
    std::optional<KeyEncryptionPair> pair;
    fromSettings(kLegacyKeySetting, kLegacyIVSetting, kLegacyKeyMinimum, pair);
    return pair;
}

}  // namespace encryption
