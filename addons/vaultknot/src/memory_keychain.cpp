/*
 * Keeps keychain items in one vector behind one mutex and answers add, update, copy-matching and
 * delete with the keychain's own status codes, so code written against KeychainStore runs with no
 * real keychain behind it. Each KeychainStore call takes the lock, then take_injected logs the
 * call and may answer with a queued status before any validation or any item is touched. Identity
 * (class, data protection, service, account, group, synchronizable) decides duplicates, while
 * matches decides which items a query reaches. The test controls share the same lock and state,
 * and default_keychain here hands out the same singleton.
 */
#include "memory_keychain.h"

namespace vaultknot {

// Accessibility and data are not part of identity, so two items differing only there count as
// duplicates.
bool MemoryKeychain::same_identity(const Item& a, const Item& b) {
    return a.item_class == b.item_class && a.data_protection == b.data_protection && a.service == b.service &&
           a.account == b.account && a.access_group == b.access_group && a.synchronizable == b.synchronizable;
}

// Absent service, account and group match anything; absent data protection means false and absent
// synchronizable means non-synchronizable only. The class must be present and equal, so a query
// without a class matches nothing.
bool MemoryKeychain::matches(const ItemDictionary& query, const Item& item) {
    if (query.item_class != item.item_class) return false;
    if (query.use_data_protection_keychain.value_or(false) != item.data_protection) return false;
    if (query.service && *query.service != item.service) return false;
    if (query.account && !(*query.account == item.account)) return false;
    if (query.access_group && *query.access_group != item.access_group) return false;
    // E.g. a query with synchronizable any reaches both a synchronizable and a non-synchronizable
    // item under one account.
    switch (query.synchronizable.value_or(Synchronizable::no)) {
        case Synchronizable::no: return !item.synchronizable;
        case Synchronizable::yes: return item.synchronizable;
        case Synchronizable::any: return true;
    }
    return false;
}

// Expects mu_ to be held by the caller. Every call is logged, injected or not, and each queued
// status is used once, first in, first out.
std::optional<OSStatus> MemoryKeychain::take_injected(Call call) {
    calls_.push_back(call);
    auto it = injected_.find(call);
    if (it == injected_.end() || it->second.empty()) return std::nullopt;
    OSStatus status = it->second.front();
    it->second.pop_front();
    return status;
}

OSStatus MemoryKeychain::add(const ItemDictionary& attributes) {
    std::lock_guard lock(mu_);
    if (auto injected = take_injected(Call::add)) return *injected;
    // Match-any is meaningful only in queries, so storing it is a parameter error.
    if (!attributes.item_class || attributes.synchronizable == Synchronizable::any) return errSecParam;
    Item item;
    item.item_class = *attributes.item_class;
    item.data_protection = attributes.use_data_protection_keychain.value_or(false);
    // Absent attributes are stored as empty strings or bytes, so for identity an add without a
    // service equals one with an empty service.
    item.service = attributes.service.value_or(std::string());
    if (attributes.account) item.account = *attributes.account;
    item.access_group = attributes.access_group.value_or(std::string());
    item.synchronizable = attributes.synchronizable == Synchronizable::yes;
    item.accessible = attributes.accessible.value_or(Accessible::when_unlocked);
    if (attributes.value_data) item.data = *attributes.value_data;
    // Checked on the built item so defaulted fields take part; adding the same key twice returns
    // errSecDuplicateItem and leaves the first item as it was.
    for (const auto& existing : items_) {
        if (same_identity(existing, item)) return errSecDuplicateItem;
    }
    items_.push_back(std::move(item));
    return errSecSuccess;
}

OSStatus MemoryKeychain::update(const ItemDictionary& query, const ItemDictionary& changes) {
    std::lock_guard lock(mu_);
    if (auto injected = take_injected(Call::update)) return *injected;
    if (!query.item_class || changes.item_class || changes.return_data || changes.match_limit ||
        changes.synchronizable == Synchronizable::any)
        return errSecParam;
    std::vector<std::size_t> hits;
    for (std::size_t i = 0; i < items_.size(); ++i)
        if (matches(query, items_[i])) hits.push_back(i);
    if (hits.empty()) return errSecItemNotFound;

    // Build every changed item first: the update applies to all or none.
    std::vector<Item> changed;
    for (std::size_t i : hits) {
        Item item = items_[i];
        if (changes.service) item.service = *changes.service;
        if (changes.account) item.account = *changes.account;
        if (changes.access_group) item.access_group = *changes.access_group;
        if (changes.synchronizable) item.synchronizable = *changes.synchronizable == Synchronizable::yes;
        if (changes.accessible) item.accessible = *changes.accessible;
        if (changes.value_data) item.data = *changes.value_data;
        changed.push_back(std::move(item));
    }
    // Each changed item must collide neither with an item outside the update nor with another
    // changed item. E.g. a query with synchronizable any hitting both kinds under one key, with
    // changes setting synchronizable yes, gives two equal identities and errSecDuplicateItem, and
    // both items stay untouched.
    for (std::size_t a = 0; a < changed.size(); ++a) {
        for (std::size_t j = 0; j < items_.size(); ++j) {
            bool is_hit = false;
            for (std::size_t i : hits) is_hit = is_hit || i == j;
            if (!is_hit && same_identity(changed[a], items_[j])) return errSecDuplicateItem;
        }
        for (std::size_t b = a + 1; b < changed.size(); ++b)
            if (same_identity(changed[a], changed[b])) return errSecDuplicateItem;
    }
    // Reached only after every check passed; assigning over the old item lets SecureBytes wipe the
    // replaced bytes.
    for (std::size_t k = 0; k < hits.size(); ++k) items_[hits[k]] = std::move(changed[k]);
    return errSecSuccess;
}

OSStatus MemoryKeychain::copy_matching(const ItemDictionary& query, std::optional<SecureBytes>* data) {
    std::lock_guard lock(mu_);
    // Cleared before the injected check, so an injected answer also returns no data.
    if (data != nullptr) data->reset();
    if (auto injected = take_injected(Call::copy_matching)) return *injected;
    if (!query.item_class) return errSecParam;
    // Searches in insertion order and reports only the first match whatever the match limit; data
    // is copied out only when return_data is true.
    for (const auto& item : items_) {
        if (!matches(query, item)) continue;
        if (query.return_data.value_or(false) && data != nullptr) *data = item.data;
        return errSecSuccess;
    }
    return errSecItemNotFound;
}

OSStatus MemoryKeychain::remove(const ItemDictionary& query) {
    std::lock_guard lock(mu_);
    if (auto injected = take_injected(Call::remove)) return *injected;
    if (!query.item_class) return errSecParam;
    std::size_t before = items_.size();
    // Removes every matching item, each wiped by its SecureBytes destructor; not found only when
    // nothing was erased.
    std::erase_if(items_, [&](const Item& item) { return matches(query, item); });
    return items_.size() == before ? errSecItemNotFound : errSecSuccess;
}

// Also drops queued statuses and the call log, returning to the freshly constructed state.
void MemoryKeychain::reset() {
    std::lock_guard lock(mu_);
    items_.clear();
    injected_.clear();
    calls_.clear();
}

void MemoryKeychain::put(Item item) {
    std::lock_guard lock(mu_);
    // Bypasses validation, injection and the call log; an existing item with the same identity is
    // replaced rather than reported as a duplicate.
    std::erase_if(items_, [&](const Item& existing) { return same_identity(existing, item); });
    items_.push_back(std::move(item));
}

std::vector<MemoryKeychain::Item> MemoryKeychain::items() const {
    std::lock_guard lock(mu_);
    return items_;
}

// Appends to any statuses already queued for that call.
void MemoryKeychain::inject(Call call, std::vector<OSStatus> statuses) {
    std::lock_guard lock(mu_);
    auto& queue = injected_[call];
    queue.insert(queue.end(), statuses.begin(), statuses.end());
}

std::vector<MemoryKeychain::Call> MemoryKeychain::calls() const {
    std::lock_guard lock(mu_);
    return calls_;
}

MemoryKeychain& memory_keychain() {
    // Never deleted, so tests and the add-on share one instance for the whole process.
    static MemoryKeychain* keychain = new MemoryKeychain();
    return *keychain;
}

// The add-on's calls reach the same singleton the test controls inspect.
KeychainStore& default_keychain() { return memory_keychain(); }

}  // namespace vaultknot
