#pragma once

#include <string>

namespace encryption {

// Where and under which names one database key is kept.
struct EncryptionKeyStorageSettings {
    // Where the client's databases live. A value beginning with ":memory:" is an in-memory
    // database, whose key is never stored; otherwise the base folder of the legacy key file.
    std::string databaseDirectory;
    // The keychain service; empty means "com.halvo.brumo.encrypt-key".
    std::string keyChainId;
    // The keychain access group; empty means none.
    std::string accessGroup;
    // The item's account, and the mask under which the key is enciphered.
    std::string salt;
    // Set false by both builders; nothing reads them.
    bool reservedFlagA = false;
    bool reservedFlagB = false;
};

}  // namespace encryption
