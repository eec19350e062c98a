#include "platform/system/Keychain.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>

namespace platform {
namespace {

// Attribute names as keyring tools show them ("secret-tool lookup service ... account ...").
const char* const kService = "service";
const char* const kAccount = "account";
const char* const kAccessGroup = "accessGroup";

// Items are found by their attributes alone, so tools and other programs that do not know
// the schema name can find them too.
const SecretSchema kSchema = {
    "com.halvo.brumo.Keychain",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {kService, SECRET_SCHEMA_ATTRIBUTE_STRING},
        {kAccount, SECRET_SCHEMA_ATTRIBUTE_STRING},
        {kAccessGroup, SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

class KeychainCategory : public std::error_category {
public:
    const char* name() const noexcept override { return "keychain"; }
    std::string message(int value) const override {
        switch (static_cast<KeychainErrc>(value)) {
            case KeychainErrc::ItemNotFound: return "The item could not be found in the keychain";
            case KeychainErrc::ServiceUnavailable: return "No keychain service is available";
            case KeychainErrc::Locked: return "The keychain is locked";
            case KeychainErrc::Cancelled: return "The keychain operation was cancelled";
            case KeychainErrc::InvalidKey: return "The item needs a service and an account";
            case KeychainErrc::Failed: return "The keychain reported a failure";
        }
        return "Unknown keychain error";
    }
};

using HashTablePtr = std::unique_ptr<GHashTable, decltype(&g_hash_table_unref)>;

// Borrows the key's strings: the table must not outlive the key.
HashTablePtr attributesOf(const KeychainItemKey& key) {
    HashTablePtr table(g_hash_table_new(g_str_hash, g_str_equal), &g_hash_table_unref);
    g_hash_table_insert(table.get(), const_cast<char*>(kService), const_cast<char*>(key.service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>(kAccount), const_cast<char*>(key.account.c_str()));
    if (!key.accessGroup.empty()) {
        g_hash_table_insert(table.get(), const_cast<char*>(kAccessGroup), const_cast<char*>(key.accessGroup.c_str()));
    }
    return table;
}

KeychainErrc classify(const GError* error) {
    if (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED) return KeychainErrc::Locked;
    if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CANCELLED) return KeychainErrc::Cancelled;
    // The bus is missing (or could not be launched for the display), the service is not on
    // it, or the connection broke.
    if (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR || error->domain == G_SPAWN_ERROR) {
        return KeychainErrc::ServiceUnavailable;
    }
    return KeychainErrc::Failed;
}

// Takes the error over and frees it.
std::error_code failure(GError* error, std::string* detail) {
    const KeychainErrc code = classify(error);
    if (detail) {
        *detail = std::string(g_quark_to_string(error->domain)) + " " + std::to_string(error->code) + ": " +
                  (error->message ? error->message : "");
    }
    g_error_free(error);
    // The connection to the service is shared by the process; after the service went away it
    // stays broken until it is dropped, so the next call opens a fresh one.
    if (code == KeychainErrc::ServiceUnavailable) secret_service_disconnect();
    return code;
}

template <typename Object>
struct ObjectUnref {
    void operator()(Object* object) const { g_object_unref(object); }
};

// Why a lookup brought no secret back: libsecret answers the same (no value, no error) when no
// item matches and when the matching items, or the collection, stayed locked because the
// unlock prompt failed or was dismissed. Only the first is "not found".
std::error_code nothingCameBack(GHashTable* attributes, std::string* detail) {
    GError* error = nullptr;
    std::unique_ptr<SecretService, ObjectUnref<SecretService>> service(
        secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error));
    if (error) return failure(error, detail);
    GList* items = secret_service_search_sync(service.get(), &kSchema, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    if (error) return failure(error, detail);
    bool locked = false;
    for (GList* item = items; item; item = item->next) {
        if (secret_item_get_locked(SECRET_ITEM(item->data))) locked = true;
    }
    g_list_free_full(items, g_object_unref);
    if (!locked) {
        // A locked collection need not show what it holds.
        std::unique_ptr<SecretCollection, ObjectUnref<SecretCollection>> collection(secret_collection_for_alias_sync(
            service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error));
        if (error) return failure(error, detail);
        locked = collection && secret_collection_get_locked(collection.get());
    }
    if (!locked) return KeychainErrc::ItemNotFound;
    if (detail) *detail = "the keyring stayed locked: its unlock prompt failed or was dismissed";
    return KeychainErrc::Locked;
}

std::error_code invalid(const KeychainItemKey& key, std::string* detail) {
    if (!key.service.empty() && !key.account.empty()) return {};
    if (detail) *detail = "an item needs a service and an account";
    return KeychainErrc::InvalidKey;
}

}  // namespace

const std::error_category& keychainCategory() {
    static const KeychainCategory category;
    return category;
}

std::error_code make_error_code(KeychainErrc error) { return {static_cast<int>(error), keychainCategory()}; }

std::error_code Keychain::store(const KeychainItemKey& key, const std::string& label,
                                const std::vector<unsigned char>& secret, std::string* detail) {
    if (std::error_code error = invalid(key, detail)) return error;
    HashTablePtr attributes = attributesOf(key);
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                          static_cast<gssize>(secret.size()), "application/octet-stream");
    GError* error = nullptr;
    const gboolean stored = secret_password_storev_binary_sync(&kSchema, attributes.get(), SECRET_COLLECTION_DEFAULT,
                                                               label.c_str(), value, nullptr, &error);
    secret_value_unref(value);
    if (error) return failure(error, detail);
    if (!stored) {
        if (detail) *detail = "the keyring did not store the item";
        return KeychainErrc::Failed;
    }
    return {};
}

std::error_code Keychain::lookup(const KeychainItemKey& key, std::vector<unsigned char>& secret, std::string* detail) {
    if (std::error_code error = invalid(key, detail)) return error;
    HashTablePtr attributes = attributesOf(key);
    GError* error = nullptr;
    SecretValue* value = secret_password_lookupv_binary_sync(&kSchema, attributes.get(), nullptr, &error);
    if (error) {
        if (value) secret_value_unref(value);
        return failure(error, detail);
    }
    if (!value) return nothingCameBack(attributes.get(), detail);
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    const auto* first = reinterpret_cast<const unsigned char*>(bytes);
    secret.assign(first, first + length);
    // The value's memory is wiped by libsecret when the last reference goes.
    secret_value_unref(value);
    return {};
}

std::error_code Keychain::remove(const KeychainItemKey& key, std::string* detail) {
    if (std::error_code error = invalid(key, detail)) return error;
    HashTablePtr attributes = attributesOf(key);
    GError* error = nullptr;
    const gboolean removed = secret_password_clearv_sync(&kSchema, attributes.get(), nullptr, &error);
    if (error) return failure(error, detail);
    return removed ? std::error_code() : make_error_code(KeychainErrc::ItemNotFound);
}

}  // namespace platform
