#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Utilities/EncryptedString.h"

// The values under which database keys are enciphered before they go to the keychain: a key
// text (base64 key material) and an initialisation vector, in a current pair (AES-256) and a
// legacy pair (AES-128, for key files of earlier versions).
//
// They are configuration, never written in the source: each is a setting (the user's
// defaults over the installer bundle's information list) holding base64 text. When the
// current pair is not configured, it is drawn once at random and kept as a keychain item of
// its own, so keys written by one run can be read by the next. The legacy pair is used only
// when configured. Any thread. The drawing of the current pair is serialised within the
// process and, through a lock file in the user's state folder, across the user's processes:
// a stored pair is never replaced, so every key enciphered under it stays readable.
namespace encryption {

struct KeyEncryptionPair {
    corlith::encrypted_std_string keyText;
    std::vector<unsigned char> iv;
};

class KeyEncryptionValues {
public:
    KeyEncryptionValues() = delete;

    static constexpr const char* kCurrentKeySetting = "DatabaseKeyEncryptionKey";
    static constexpr const char* kCurrentIVSetting = "DatabaseKeyEncryptionIV";
    static constexpr const char* kLegacyKeySetting = "LegacyDatabaseKeyEncryptionKey";
    static constexpr const char* kLegacyIVSetting = "LegacyDatabaseKeyEncryptionIV";

    // Where a drawn current pair is kept: the key text (48 characters) then the IV (16 bytes).
    static constexpr const char* kKeychainService = "com.halvo.brumo.key-encryption";
    static constexpr const char* kKeychainAccount = "database-keys";

    // The current pair, or nullopt with an Error line: a setting that is malformed or set
    // without its partner, a keychain that cannot be read or written, a damaged item.
    static std::optional<KeyEncryptionPair> current();
    // The legacy pair; nullopt when it is not configured (silently) or malformed (logged).
    static std::optional<KeyEncryptionPair> legacy();
};

}  // namespace encryption
