// In-memory stand-in for the keychain: items live in this process only and
// are never written anywhere; their bytes are wiped when they are replaced or
// deleted.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "keychain_store.h"

namespace vaultknot {

class MemoryKeychain final : public KeychainStore {
public:
    enum class Call { add, update, copy_matching, remove };

    struct Item {
        ItemClass item_class = ItemClass::generic_password;
        bool data_protection = false;
        std::string service;
        SecureBytes account;
        std::string access_group;
        bool synchronizable = false;
        Accessible accessible = Accessible::when_unlocked;
        SecureBytes data;
    };

    OSStatus add(const ItemDictionary& attributes) override;
    OSStatus update(const ItemDictionary& query, const ItemDictionary& changes) override;
    OSStatus copy_matching(const ItemDictionary& query, std::optional<SecureBytes>* data) override;
    OSStatus remove(const ItemDictionary& query) override;

    // Control of the stand-in (tests).
    void reset();
    void put(Item item);
    std::vector<Item> items() const;
    // Each status answers one later call of that kind, in order, without
    // touching the items.
    void inject(Call call, std::vector<OSStatus> statuses);
    std::vector<Call> calls() const;

private:
    static bool matches(const ItemDictionary& query, const Item& item);
    static bool same_identity(const Item& a, const Item& b);
    std::optional<OSStatus> take_injected(Call call);

    mutable std::mutex mu_;
    std::vector<Item> items_;
    std::map<Call, std::deque<OSStatus>> injected_;
    std::vector<Call> calls_;
};

MemoryKeychain& memory_keychain();

}  // namespace vaultknot
