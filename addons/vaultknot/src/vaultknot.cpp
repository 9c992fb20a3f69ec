// vaultknot: text secrets under string keys, kept as generic-password items
// of the keychain, synchronizable and shared through one access group. Every
// export runs synchronously and never throws: failures answer false or null.
#include <node_api.h>

#include <climits>
#include <optional>

#include "keychain_store.h"
#include "secure_bytes.h"

#ifdef VAULTKNOT_TEST_CONTROL
napi_value vaultknot_test_control(napi_env env);
#endif

namespace vaultknot {
namespace {

constexpr const char* kService = "com.tamberlox.varnix.secret";
constexpr const char* kAccessGroup = "QZ4410MWTB.com.tamberlox.varnix.shared";

// Argument i as the full UTF-8 bytes of a string (embedded NULs kept); no
// result when it is missing or not a string.
std::optional<SecureBytes> secret_string_arg(napi_env env, napi_callback_info info, std::size_t i) {
    // Reads at most two arguments; an index past them, or a failed call, gives no result.
    std::size_t argc = 2;
    napi_value argv[2] = {nullptr, nullptr};
    if (i >= 2 || napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr) != napi_ok || argc <= i)
        return std::nullopt;
    std::size_t length = 0;
    // The first call measures the UTF-8 byte length; a non-string fails here.
    if (napi_get_value_string_utf8(env, argv[i], nullptr, 0, &length) != napi_ok) return std::nullopt;
    // SecureBytes(length) reserves length + 1 zeroed bytes, so capacity() lets napi write the
    // whole string and its NUL; copied then trims the size, e.g. "héllo" measures 6 bytes, buffer
    // 7, copied 6.
    SecureBytes bytes(length);
    std::size_t copied = 0;
    if (napi_get_value_string_utf8(env, argv[i], reinterpret_cast<char*>(bytes.data()), bytes.capacity(), &copied) !=
        napi_ok)
        return std::nullopt;
    bytes.truncate(copied);
    return bytes;
}

// The identity shared by every item this add-on touches; callers add synchronizable, value and
// lookup entries on top.
ItemDictionary base_attributes(const SecureBytes& key) {
    ItemDictionary item;
    item.item_class = ItemClass::generic_password;
    item.use_data_protection_keychain = true;
    item.service = kService;
    item.account = key;
    item.access_group = kAccessGroup;
    return item;
}

// Accepts only well-formed UTF-8: ASCII, or a lead byte in the allowed ranges (C0, C1 and F5 to FF
// rejected) with the right number of continuation bytes, no overlong forms, no surrogates and
// nothing above U+10FFFF. E.g. E0 80 80 decodes to 0 and fails the 0x800 floor; ED A0 80 decodes
// to 0xD800 and is rejected.
bool valid_utf8(const std::uint8_t* bytes, std::size_t size) {
    std::size_t i = 0;
    while (i < size) {
        std::uint8_t lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        std::uint32_t code;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            code = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            code = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            code = lead & 0x07;
        } else {
            return false;
        }
        // Rejects a sequence cut off by the end of the buffer before any continuation byte is
        // read.
        if (size - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
            code = (code << 6) | (bytes[i + k] & 0x3F);
        }
        if (length == 3 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) return false;
        if (length == 4 && (code < 0x10000 || code > 0x10FFFF)) return false;
        i += length;
    }
    return true;
}

napi_value boolean_value(napi_env env, bool flag) {
    napi_value value = nullptr;
    napi_get_boolean(env, flag, &value);
    return value;
}

napi_value null_value(napi_env env) {
    napi_value value = nullptr;
    napi_get_null(env, &value);
    return value;
}

// Stores the value under the key. The stored secret is replaced in place, so
// a failure leaves the previous secret where it was.
bool secret_set(const SecureBytes& key, const SecureBytes& value) {
    KeychainStore& keychain = default_keychain();
    ItemDictionary changes;
    changes.value_data = value;
    changes.accessible = Accessible::after_first_unlock;

    // At most two rounds: update, add on not found, and when add meets a duplicate the second
    // round's update replaces it. E.g. not found, duplicate, then success gives true; a second
    // duplicate ends the loop with false.
    for (int attempt = 0; attempt < 2; ++attempt) {
        ItemDictionary query = base_attributes(key);
        query.synchronizable = Synchronizable::yes;
        // The query reaches only synchronizable items; changes also set the accessibility, so
        // updated and newly added items end up alike.
        OSStatus status = keychain.update(query, changes);
        if (status == errSecItemNotFound) {
            ItemDictionary item = base_attributes(key);
            item.synchronizable = Synchronizable::yes;
            item.accessible = Accessible::after_first_unlock;
            item.value_data = value;
            status = keychain.add(item);
            if (status == errSecDuplicateItem) continue;  // added by someone else meanwhile: replace it
        }
        if (status != errSecSuccess) return false;
        // A non-synchronizable item under the same key would shadow the new value
        // on lookups, which match both kinds.
        ItemDictionary stale = base_attributes(key);
        stale.synchronizable = Synchronizable::no;
        // The status is ignored: the new value is already stored, and not found is the usual
        // answer.
        keychain.remove(stale);
        return true;
    }
    return false;
}

napi_value set_secret(napi_env env, napi_callback_info info) {
    try {
        auto key = secret_string_arg(env, info, 0);
        auto value = secret_string_arg(env, info, 1);
        // Both arguments must be strings; otherwise the keychain is never called.
        if (!key || !value) return boolean_value(env, false);
        return boolean_value(env, secret_set(*key, *value));
    } catch (...) {
        return boolean_value(env, false);
    }
}

napi_value get_secret(napi_env env, napi_callback_info info) {
    try {
        auto key = secret_string_arg(env, info, 0);
        if (!key) return null_value(env);
        ItemDictionary query = base_attributes(*key);
        // Match-any reaches synchronizable and non-synchronizable items alike, so a value stored
        // either way is found.
        query.synchronizable = Synchronizable::any;
        query.return_data = true;
        query.match_limit = MatchLimit::one;
        std::optional<SecureBytes> data;
        if (default_keychain().copy_matching(query, &data) != errSecSuccess || !data) return null_value(env);
        // Data above INT_MAX bytes or not valid UTF-8 answers null instead of becoming a string.
        if (data->size() > INT_MAX || !valid_utf8(data->data(), data->size())) return null_value(env);
        napi_value text = nullptr;
        if (napi_create_string_utf8(env, reinterpret_cast<const char*>(data->data()), data->size(), &text) != napi_ok)
            return null_value(env);
        return text;
    } catch (...) {
        return null_value(env);
    }
}

napi_value delete_secret(napi_env env, napi_callback_info info) {
    try {
        auto key = secret_string_arg(env, info, 0);
        if (!key) return boolean_value(env, false);
        ItemDictionary query = base_attributes(*key);
        query.synchronizable = Synchronizable::any;
        OSStatus status = default_keychain().remove(query);
        // Match-any removes both kinds, and not found counts as success, so deleting an absent key
        // answers true.
        return boolean_value(env, status == errSecSuccess || status == errSecItemNotFound);
    } catch (...) {
        return boolean_value(env, false);
    }
}

napi_value access_group(napi_env env, napi_callback_info) {
    napi_value value = nullptr;
    if (napi_create_string_utf8(env, kAccessGroup, NAPI_AUTO_LENGTH, &value) != napi_ok) return null_value(env);
    return value;
}

napi_value init(napi_env env, napi_value exports) {
    struct Export {
        const char* name;
        napi_callback callback;
    };
    const Export table[] = {
        {"setSecret", set_secret},
        {"getSecret", get_secret},
        {"deleteSecret", delete_secret},
        {"accessGroup", access_group},
    };
    for (const auto& entry : table) {
        napi_value fn = nullptr;
        // Stops at the first export that cannot be created or attached and returns null.
        if (napi_create_function(env, entry.name, NAPI_AUTO_LENGTH, entry.callback, nullptr, &fn) != napi_ok ||
            napi_set_named_property(env, exports, entry.name, fn) != napi_ok)
            return nullptr;
    }
#ifdef VAULTKNOT_TEST_CONTROL
    // Attached only when the control object was built; if building it fails, the module loads
    // without _control.
    if (napi_value control = vaultknot_test_control(env)) napi_set_named_property(env, exports, "_control", control);
#endif
    return exports;
}

}  // namespace
}  // namespace vaultknot

NAPI_MODULE_INIT() { return vaultknot::init(env, exports); }
