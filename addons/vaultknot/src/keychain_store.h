// The secret store that vaultknot talks to, shaped after the keychain's
// SecItem calls: add, update, copy-matching and delete, each taking attribute
// dictionaries and answering an OSStatus.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "secure_bytes.h"

namespace vaultknot {

using OSStatus = std::int32_t;

inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecAllocate = -108;
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecInteractionNotAllowed = -25308;
inline constexpr OSStatus errSecMissingEntitlement = -34018;

enum class ItemClass { generic_password };

// kSecAttrSynchronizable: false, true, or (queries only) kSecAttrSynchronizableAny.
enum class Synchronizable { no, yes, any };

enum class Accessible { when_unlocked, after_first_unlock, when_unlocked_this_device_only };

enum class MatchLimit { one, all };

// One attribute dictionary; an unset entry is absent from the dictionary.
struct ItemDictionary {
    std::optional<ItemClass> item_class;               // kSecClass
    std::optional<bool> use_data_protection_keychain;  // kSecUseDataProtectionKeychain
    std::optional<std::string> service;                // kSecAttrService
    std::optional<SecureBytes> account;                // kSecAttrAccount
    std::optional<std::string> access_group;           // kSecAttrAccessGroup
    std::optional<Synchronizable> synchronizable;      // kSecAttrSynchronizable
    std::optional<Accessible> accessible;              // kSecAttrAccessible
    std::optional<SecureBytes> value_data;             // kSecValueData
    std::optional<bool> return_data;                   // kSecReturnData
    std::optional<MatchLimit> match_limit;             // kSecMatchLimit
};

class KeychainStore {
public:
    virtual ~KeychainStore() = default;
    virtual OSStatus add(const ItemDictionary& attributes) = 0;                               // SecItemAdd
    virtual OSStatus update(const ItemDictionary& query, const ItemDictionary& changes) = 0;  // SecItemUpdate
    // SecItemCopyMatching; with kSecReturnData the first match's data lands in
    // `data`.
    virtual OSStatus copy_matching(const ItemDictionary& query, std::optional<SecureBytes>* data) = 0;
    virtual OSStatus remove(const ItemDictionary& query) = 0;  // SecItemDelete
};

// The process-wide keychain; it lives until the process ends.
KeychainStore& default_keychain();

}  // namespace vaultknot
