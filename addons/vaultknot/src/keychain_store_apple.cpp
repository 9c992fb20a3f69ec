// The keychain back-end (macOS): SecItem calls on CoreFoundation dictionaries.
// Secret bytes are handed to the keychain without an intermediate copy.
#include <CoreFoundation/CoreFoundation.h>
#include <Security/Security.h>

#include "keychain_store.h"

namespace vaultknot {
namespace {

// Owns one CoreFoundation reference.
template <typename T>
class CfRef {
public:
    // Takes ownership of a reference the caller already holds from a Create or Copy call; null is
    // allowed and releases nothing. Copying is deleted so each reference is released exactly once.
    explicit CfRef(T ref = nullptr) : ref_(ref) {}
    CfRef(const CfRef&) = delete;
    CfRef& operator=(const CfRef&) = delete;
    ~CfRef() {
        if (ref_ != nullptr) CFRelease(ref_);
    }
    T get() const { return ref_; }

private:
    T ref_;
};

// False when the string cannot be made: the caller must then not use the
// dictionary, since a query without its account would match every item.
bool set_string(CFMutableDictionaryRef dictionary, CFStringRef key, const void* bytes, std::size_t size) {
    // The dictionary retains the string when it is set, so this local owner can drop its reference
    // at scope end. CFStringCreateWithBytes gives null on bytes that are not valid UTF-8 as well
    // as on allocation failure.
    CfRef<CFStringRef> value(CFStringCreateWithBytes(kCFAllocatorDefault, static_cast<const UInt8*>(bytes),
                                                     static_cast<CFIndex>(size), kCFStringEncodingUTF8, false));
    if (value.get() == nullptr) return false;
    CFDictionarySetValue(dictionary, key, value.get());
    return true;
}

// Maps the three-way setting to the keychain's booleans or its match-any constant; the trailing
// return is reached only for a value outside the enum.
CFTypeRef synchronizable_value(Synchronizable value) {
    switch (value) {
        case Synchronizable::no: return kCFBooleanFalse;
        case Synchronizable::yes: return kCFBooleanTrue;
        case Synchronizable::any: return kSecAttrSynchronizableAny;
    }
    return kCFBooleanFalse;
}

CFTypeRef accessible_value(Accessible value) {
    switch (value) {
        case Accessible::when_unlocked: return kSecAttrAccessibleWhenUnlocked;
        case Accessible::after_first_unlock: return kSecAttrAccessibleAfterFirstUnlock;
        case Accessible::when_unlocked_this_device_only: return kSecAttrAccessibleWhenUnlockedThisDeviceOnly;
    }
    return kSecAttrAccessibleWhenUnlocked;
}

// The dictionary refers to the caller's secret bytes without copying them;
// it must not outlive `item`. Null when any requested entry cannot be made:
// a dictionary missing one would widen a query or store an empty secret.
CFMutableDictionaryRef to_cf(const ItemDictionary& item) {
    // The standard CF callbacks make the dictionary retain keys and values, so constants can be
    // set directly and created objects released by their local owners afterwards.
    CFMutableDictionaryRef out = CFDictionaryCreateMutable(kCFAllocatorDefault, 0, &kCFTypeDictionaryKeyCallBacks,
                                                           &kCFTypeDictionaryValueCallBacks);
    if (out == nullptr) return nullptr;
    // Releases the half-built dictionary so no error path leaks it and the caller only ever sees
    // null.
    auto fail = [out]() -> CFMutableDictionaryRef {
        CFRelease(out);
        return nullptr;
    };
    // Only the generic-password class exists, so any set class becomes kSecClassGenericPassword.
    if (item.item_class) CFDictionarySetValue(out, kSecClass, kSecClassGenericPassword);
    if (item.use_data_protection_keychain)
        CFDictionarySetValue(out, kSecUseDataProtectionKeychain,
                             *item.use_data_protection_keychain ? kCFBooleanTrue : kCFBooleanFalse);
    if (item.service && !set_string(out, kSecAttrService, item.service->data(), item.service->size())) return fail();
    if (item.account && !set_string(out, kSecAttrAccount, item.account->data(), item.account->size())) return fail();
    if (item.access_group &&
        !set_string(out, kSecAttrAccessGroup, item.access_group->data(), item.access_group->size()))
        return fail();
    if (item.synchronizable)
        CFDictionarySetValue(out, kSecAttrSynchronizable, synchronizable_value(*item.synchronizable));
    if (item.accessible) CFDictionarySetValue(out, kSecAttrAccessible, accessible_value(*item.accessible));
    if (item.value_data) {
        // With kCFAllocatorNull the CFData borrows the SecureBytes buffer and never frees it, so
        // the secret exists only there and is wiped by SecureBytes; the CFData, and the dictionary
        // holding it, must be released before item.value_data goes away.
        CfRef<CFDataRef> data(CFDataCreateWithBytesNoCopy(kCFAllocatorDefault, item.value_data->data(),
                                                          static_cast<CFIndex>(item.value_data->size()),
                                                          kCFAllocatorNull));
        if (data.get() == nullptr) return fail();
        CFDictionarySetValue(out, kSecValueData, data.get());
    }
    if (item.return_data)
        CFDictionarySetValue(out, kSecReturnData, *item.return_data ? kCFBooleanTrue : kCFBooleanFalse);
    if (item.match_limit)
        CFDictionarySetValue(out, kSecMatchLimit,
                             *item.match_limit == MatchLimit::one ? kSecMatchLimitOne : kSecMatchLimitAll);
    return out;
}

class AppleKeychain final : public KeychainStore {
public:
    OSStatus add(const ItemDictionary& attributes) override {
        // The caller's argument outlives this local owner, so the borrowed value bytes stay valid
        // through SecItemAdd.
        CfRef<CFMutableDictionaryRef> dictionary(to_cf(attributes));
        // Any to_cf failure, including an unreadable string, answers errSecAllocate instead of
        // sending a partial dictionary.
        if (dictionary.get() == nullptr) return errSecAllocate;
        return SecItemAdd(dictionary.get(), nullptr);
    }

    OSStatus update(const ItemDictionary& query, const ItemDictionary& changes) override {
        CfRef<CFMutableDictionaryRef> q(to_cf(query));
        // Both are built before the check; if one is null, the other is still released by its
        // CfRef.
        CfRef<CFMutableDictionaryRef> c(to_cf(changes));
        if (q.get() == nullptr || c.get() == nullptr) return errSecAllocate;
        return SecItemUpdate(q.get(), c.get());
    }

    OSStatus copy_matching(const ItemDictionary& query, std::optional<SecureBytes>* data) override {
        // Cleared first so a failed lookup never leaves earlier data behind.
        if (data != nullptr) data->reset();
        CfRef<CFMutableDictionaryRef> q(to_cf(query));
        if (q.get() == nullptr) return errSecAllocate;
        CFTypeRef result = nullptr;
        OSStatus status = SecItemCopyMatching(q.get(), &result);
        // The caller owns the SecItemCopyMatching result; this owner releases it after its bytes
        // are copied. Results that are not CFData, as when data was not requested, are left out of
        // `data`.
        CfRef<CFTypeRef> owned(result);
        if (status == errSecSuccess && data != nullptr && result != nullptr &&
            CFGetTypeID(result) == CFDataGetTypeID()) {
            auto bytes = static_cast<CFDataRef>(result);
            *data = SecureBytes(CFDataGetBytePtr(bytes), static_cast<std::size_t>(CFDataGetLength(bytes)));
        }
        return status;
    }

    OSStatus remove(const ItemDictionary& query) override {
        CfRef<CFMutableDictionaryRef> q(to_cf(query));
        if (q.get() == nullptr) return errSecAllocate;
        return SecItemDelete(q.get());
    }
};

}  // namespace

KeychainStore& default_keychain() {
    // Heap-allocated and never deleted, so it is not destroyed at exit and stays usable from other
    // static destructors.
    static auto* keychain = new AppleKeychain();
    return *keychain;
}

}  // namespace vaultknot
