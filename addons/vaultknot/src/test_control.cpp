// Test-only control of the in-memory keychain, exported as `_control` by the
// test build of the module (vaultknot_testing.node) and absent from
// vaultknot.node. Structured arguments and answers are JSON texts.
#include <node_api.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "memory_keychain.h"

namespace {

using nlohmann::json;
using vaultknot::MemoryKeychain;

// Holds up to four arguments; count ends as the number actually passed, capped at four.
struct Args {
    std::size_t count = 0;
    napi_value values[4] = {};
};

Args args_of(napi_env env, napi_callback_info info) {
    Args args;
    args.count = 4;
    // On failure count becomes 0, so every later accessor reports a missing argument.
    if (napi_get_cb_info(env, info, &args.count, args.values, nullptr, nullptr) != napi_ok) args.count = 0;
    return args;
}

// The first call only measures the UTF-8 length; the buffer gets one extra byte for the NUL napi
// writes, then is cut back to the copied length. A missing or non-string argument throws, which
// control turns into a JS TypeError.
std::string string_at(napi_env env, const Args& args, std::size_t i) {
    std::size_t length = 0;
    if (i >= args.count || napi_get_value_string_utf8(env, args.values[i], nullptr, 0, &length) != napi_ok)
        throw std::invalid_argument("expected a string argument");
    std::string text(length + 1, '\0');
    napi_get_value_string_utf8(env, args.values[i], text.data(), text.size(), &length);
    text.resize(length);
    return text;
}

// Throws instead of returning null so control reports the failure as a JS error.
napi_value string_value(napi_env env, const std::string& text) {
    napi_value value = nullptr;
    if (napi_create_string_utf8(env, text.data(), text.size(), &value) != napi_ok)
        throw std::length_error("answer too long for a JavaScript string");
    return value;
}

napi_value undefined_value(napi_env env) {
    napi_value value = nullptr;
    napi_get_undefined(env, &value);
    return value;
}

// Runs one control body and turns any std::exception, including JSON parse and type errors, into a
// pending JS TypeError; the null return goes back with that pending exception.
template <typename Body>
napi_value control(napi_env env, Body&& body) {
    try {
        return body();
    } catch (const std::exception& error) {
        napi_throw_type_error(env, nullptr, error.what());
        return nullptr;
    }
}

// Gives the camelCase JSON name of each accessibility; a value outside the enum gives an empty
// string.
const char* accessible_name(vaultknot::Accessible accessible) {
    switch (accessible) {
        case vaultknot::Accessible::when_unlocked: return "whenUnlocked";
        case vaultknot::Accessible::after_first_unlock: return "afterFirstUnlock";
        case vaultknot::Accessible::when_unlocked_this_device_only: return "whenUnlockedThisDeviceOnly";
    }
    return "";
}

// Takes the JavaScript-side names, with "delete" standing for remove; any other name throws.
MemoryKeychain::Call call_of(const std::string& name) {
    if (name == "add") return MemoryKeychain::Call::add;
    if (name == "update") return MemoryKeychain::Call::update;
    if (name == "copyMatching") return MemoryKeychain::Call::copy_matching;
    if (name == "delete") return MemoryKeychain::Call::remove;
    throw std::invalid_argument("unknown keychain call: " + name);
}

const char* call_name(MemoryKeychain::Call call) {
    switch (call) {
        case MemoryKeychain::Call::add: return "add";
        case MemoryKeychain::Call::update: return "update";
        case MemoryKeychain::Call::copy_matching: return "copyMatching";
        case MemoryKeychain::Call::remove: return "delete";
    }
    return "";
}

// Each byte becomes two lowercase hex digits, high nibble first, e.g. 0x3a gives "3a"; empty data
// gives an empty string.
std::string hex(const vaultknot::SecureBytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        out += digits[bytes.data()[i] >> 4];
        out += digits[bytes.data()[i] & 15];
    }
    return out;
}

napi_value reset(napi_env env, napi_callback_info) {
    return control(env, [&] {
        vaultknot::memory_keychain().reset();
        return undefined_value(env);
    });
}

// put(key, Buffer data, json {synchronizable, service, accessGroup, repeat}):
// stores raw bytes (the data `repeat` times over, once by default) under the
// key; service and group default to the add-on's own.
napi_value put(napi_env env, napi_callback_info info) {
    return control(env, [&] {
        Args args = args_of(env, info);
        std::string key = string_at(env, args, 0);
        void* data = nullptr;
        std::size_t length = 0;
        // The second argument must be a Node Buffer; its bytes are read in place and copied below.
        if (args.count < 2 || napi_get_buffer_info(env, args.values[1], &data, &length) != napi_ok)
            throw std::invalid_argument("expected a Buffer");
        // Options may be left out; when given they must be JSON text, and a parse failure surfaces
        // as a TypeError.
        json options = args.count > 2 ? json::parse(string_at(env, args, 2)) : json::object();
        MemoryKeychain::Item item;
        // Data protection and the default service and group equal the add-on's own constants, so
        // its queries reach these items.
        item.data_protection = true;
        item.service = options.value("service", std::string("com.tamberlox.varnix.secret"));
        item.account = vaultknot::SecureBytes(key.data(), key.size());
        item.access_group = options.value("accessGroup", std::string("QZ4410MWTB.com.tamberlox.varnix.shared"));
        // Defaults to synchronizable, as setSecret writes items.
        item.synchronizable = options.value("synchronizable", true);
        const std::size_t repeat = options.value("repeat", std::size_t{1});
        // Guards the product below: with length 4 and repeat above SIZE_MAX / 4 it would wrap.
        // Empty data skips the check, since its total is 0 for any repeat.
        if (length != 0 && repeat > SIZE_MAX / length) throw std::invalid_argument("repeat too large");
        const std::size_t total = length * repeat;
        item.data = vaultknot::SecureBytes(total);
        // Fills by doubling: after the first copy each memcpy copies the already-filled prefix,
        // e.g. length 3 and repeat 4 give total 12 via copies of 3, 3 and 6 bytes. The min stops
        // the last copy at total and keeps source and destination from overlapping.
        if (total != 0) {
            std::memcpy(item.data.data(), data, length);
            for (std::size_t filled = length; filled < total; filled += std::min(filled, total - filled))
                std::memcpy(item.data.data() + filled, item.data.data(), std::min(filled, total - filled));
        }
        // Replaces any item of the same identity, outside add's validation and the call log.
        vaultknot::memory_keychain().put(std::move(item));
        return undefined_value(env);
    });
}

// items() -> json [{service, account, accessGroup, synchronizable, accessible, dataProtection, data (hex)}]
napi_value items(napi_env env, napi_callback_info) {
    return control(env, [&] {
        json out = json::array();
        // items() hands back a copy taken under the lock, so the loop reads a snapshot.
        for (const auto& item : vaultknot::memory_keychain().items()) {
            out.push_back(
                {{"service", item.service},
                 {"account", std::string(reinterpret_cast<const char*>(item.account.data()), item.account.size())},
                 {"accessGroup", item.access_group},
                 {"synchronizable", item.synchronizable},
                 {"accessible", accessible_name(item.accessible)},
                 {"dataProtection", item.data_protection},
                 {"data", hex(item.data)}});
        }
        // The replace handler turns invalid UTF-8 in service, account or group into U+FFFD instead
        // of throwing during dump.
        return string_value(env, out.dump(-1, ' ', false, json::error_handler_t::replace));
    });
}

// inject(call, json [status, ...]): calls are "add", "update", "copyMatching", "delete".
napi_value inject(napi_env env, napi_callback_info info) {
    return control(env, [&] {
        Args args = args_of(env, info);
        auto call = call_of(string_at(env, args, 0));
        // The JSON must be an array of integers; anything else throws a type error that control
        // reports.
        vaultknot::memory_keychain().inject(call, json::parse(string_at(env, args, 1)).get<std::vector<int>>());
        return undefined_value(env);
    });
}

// calls() -> json ["update", "add", ...] in the order they were made
napi_value calls(napi_env env, napi_callback_info) {
    return control(env, [&] {
        json out = json::array();
        for (auto call : vaultknot::memory_keychain().calls()) out.push_back(call_name(call));
        return string_value(env, out.dump());
    });
}

}  // namespace

// Defined outside the anonymous namespace so the module's init can attach it as _control. Returns
// null as soon as one function cannot be created or attached.
napi_value vaultknot_test_control(napi_env env) {
    napi_value object = nullptr;
    if (napi_create_object(env, &object) != napi_ok) return nullptr;
    struct Entry {
        const char* name;
        napi_callback callback;
    };
    const Entry table[] = {{"reset", reset}, {"put", put}, {"items", items}, {"inject", inject}, {"calls", calls}};
    for (const auto& entry : table) {
        napi_value fn = nullptr;
        if (napi_create_function(env, entry.name, NAPI_AUTO_LENGTH, entry.callback, nullptr, &fn) != napi_ok ||
            napi_set_named_property(env, object, entry.name, fn) != napi_ok)
            return nullptr;
    }
    return object;
}
