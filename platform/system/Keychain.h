#pragma once

#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

// Secrets in the user's keyring: on this platform the desktop's Secret Service (through
// libsecret), the place where a logged-in user's passwords live, unlocked with the session.
// An item holds a secret of bytes under a service and an account, and an access group when
// one is given; items go to the user's default collection.
//
// There is no fallback: without a reachable, unlocked keyring every operation fails, and
// nothing is ever written anywhere else.
//
// Errors: every operation returns a std::error_code of keychainCategory() (KeychainErrc);
// its work comes back through its out argument, which is defined if and only if the code is
// success. When `detail` is given, a failure puts the keyring's own text there (its error
// domain, code and message). Operations block for a round trip to the keyring (the bus's
// time-out bounds it); nothing throws; any thread may call at any time.
namespace platform {

enum class KeychainErrc {
    // No item matches the key (lookup, remove).
    ItemNotFound = 1,
    // No keyring answers: no session bus, no Secret Service on it, or it went away mid-call.
    ServiceUnavailable,
    // The collection is locked and could not be unlocked without the user.
    Locked,
    // The user dismissed the keyring's prompt, or the call was cancelled.
    Cancelled,
    // The key cannot name an item (an empty service or account).
    InvalidKey,
    // Any other failure the keyring reported.
    Failed,
};

const std::error_category& keychainCategory();
std::error_code make_error_code(KeychainErrc error);

// What names an item. Lookups and removals match items that carry at least these
// attributes; an empty access group matches items of any group.
struct KeychainItemKey {
    std::string service;
    std::string account;
    std::string accessGroup;
};

class Keychain {
public:
    Keychain() = delete;

    // Creates the item, or replaces the secret of the item that carries exactly these
    // attributes. `label` is the name the user sees in keyring tools.
    static std::error_code store(const KeychainItemKey& key, const std::string& label,
                                 const std::vector<unsigned char>& secret, std::string* detail = nullptr);
    // The secret of a matching item (when several match, the keyring picks one). ItemNotFound
    // only when the keyring positively holds no matching item; when a matching item or the
    // default collection stays locked (the unlock prompt failed or was dismissed), Locked.
    static std::error_code lookup(const KeychainItemKey& key, std::vector<unsigned char>& secret,
                                  std::string* detail = nullptr);
    // Removes every matching item.
    static std::error_code remove(const KeychainItemKey& key, std::string* detail = nullptr);
};

}  // namespace platform

namespace std {
template <>
struct is_error_code_enum<platform::KeychainErrc> : true_type {};
}  // namespace std
