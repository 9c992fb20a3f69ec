// JavaScript entry points of the serial-port add-on.
#include <node_api.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "device_list.h"
#include "device_root.h"
#include "ports.h"

namespace linewire {
namespace {

// After a failed Node-API call: an exception that the call left (a throwing
// getter, say) propagates; otherwise an Error saying what failed is thrown,
// so that no failure passes for an empty answer. Returns nullptr for the
// export to return.
napi_value throw_failure(napi_env env, const char* what) {
    std::string message = what;
    const napi_extended_error_info* info = nullptr;
    // The error info must be read first, because the next Node-API call overwrites it.
    if (napi_get_last_error_info(env, &info) == napi_ok && info != nullptr && info->error_message != nullptr) {
        message += " (";
        message += info->error_message;
        message += ")";
    }
    bool pending = false;
    // If the pending check itself fails, nothing is thrown and only nullptr comes back.
    if (napi_is_exception_pending(env, &pending) == napi_ok && !pending) {
        napi_throw_error(env, nullptr, message.c_str());
    }
    return nullptr;
}

constexpr const char* kMsgNodeApiFailed = "linewire : appel Node-API en echec";

// Returns from the calling export when a Node-API call failed.
#define LW_CHECK(call)                                    \
    do {                                                  \
        if ((call) != napi_ok) {                          \
            return throw_failure(env, kMsgNodeApiFailed); \
        }                                                 \
    } while (false)

// When napi_typeof fails, `type` stays napi_undefined, so the value is treated as absent.
napi_valuetype type_of(napi_env env, napi_value value) {
    napi_valuetype type = napi_undefined;
    napi_typeof(env, value, &type);
    return type;
}

// Reads option `name` of `object` when present. Returns false only when
// reading threw.
bool get_option(napi_env env, napi_value object, const char* name, napi_value* out) {
    *out = nullptr;
    bool has = false;
    if (napi_has_named_property(env, object, name, &has) != napi_ok) {
        return false;
    }
    if (!has) {
        // An absent option counts as success with *out left null, and callers then keep the
        // OpenOptions default.
        return true;
    }
    return napi_get_named_property(env, object, name, out) == napi_ok;
}

// A string option no longer than `max_bytes`; longer ones are reported as
// such rather than cut, so a cut text can never pass for another.
enum class StringRead { absent, ok, too_long, failed };

// The first call measures the length in bytes without the terminating NUL, so an over-long text is
// refused before anything is copied. Example: with max_bytes 15, "none" (4 bytes) is read, while a
// 16-byte text gives too_long.
StringRead read_string(napi_env env, napi_value value, std::size_t max_bytes, std::string* out) {
    if (value == nullptr || type_of(env, value) != napi_string) {
        return StringRead::absent;
    }
    std::size_t length = 0;
    if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) {
        return StringRead::failed;
    }
    if (length > max_bytes) {
        return StringRead::too_long;
    }
    std::string text(length + 1, '\0');
    std::size_t copied = 0;
    if (napi_get_value_string_utf8(env, value, text.data(), text.size(), &copied) != napi_ok) {
        return StringRead::failed;
    }
    text.resize(copied);
    *out = std::move(text);
    return StringRead::ok;
}

bool read_number(napi_env env, napi_value value, double* out) {
    if (value == nullptr || type_of(env, value) != napi_number) {
        return false;
    }
    return napi_get_value_double(env, value, out) == napi_ok;
}

// A port id: a number that is exactly a 32-bit integer. Anything else names
// no port (ids start at 1, so 0 never matches).
int32_t read_port_id(napi_env env, napi_value value) {
    // Example: 3 gives 3, while 3.5, NaN, 2147483648 or a string give 0. NaN fails the negated
    // range test because every comparison with it is false.
    double number = 0;
    if (!read_number(env, value, &number)) {
        return 0;
    }
    if (!(number >= std::numeric_limits<int32_t>::min() && number <= std::numeric_limits<int32_t>::max()) ||
        std::trunc(number) != number) {
        return 0;
    }
    return static_cast<int32_t>(number);
}

napi_value make_bool(napi_env env, bool value) {
    napi_value result = nullptr;
    napi_get_boolean(env, value, &result);
    return result;
}

napi_value throw_open_error(napi_env env, const OpenResult& result) {
    // OpenErrorKind values without their own case, such as an I/O failure kind, become a plain
    // Error.
    switch (result.kind) {
        case OpenErrorKind::type_error: napi_throw_type_error(env, nullptr, result.message.c_str()); break;
        case OpenErrorKind::range_error: napi_throw_range_error(env, nullptr, result.message.c_str()); break;
        default: napi_throw_error(env, nullptr, result.message.c_str()); break;
    }
    return nullptr;
}

// Runs on the JavaScript thread for every event of a port.
void deliver_event(napi_env env, napi_value callback, void*, void* data) {
    // This callback owns the event and frees it at the end on every path. When env or callback is
    // null, the event is only freed and no JavaScript runs.
    auto* event = static_cast<PortEvent*>(data);
    if (env != nullptr && callback != nullptr) {
        napi_value object = nullptr;
        napi_value type = nullptr;
        napi_value code = nullptr;
        napi_value message = nullptr;
        napi_value global = nullptr;
        // Short-circuit evaluation stops at the first failed step. strnlen over the fixed array
        // bounds the message even when it fills the array without a NUL.
        bool built =
            napi_create_object(env, &object) == napi_ok && napi_create_int32(env, event->type, &type) == napi_ok &&
            napi_create_int32(env, event->code, &code) == napi_ok &&
            napi_create_string_utf8(env, event->message, strnlen(event->message, sizeof event->message), &message) ==
                napi_ok &&
            napi_set_named_property(env, object, "type", type) == napi_ok &&
            napi_set_named_property(env, object, "code", code) == napi_ok &&
            napi_set_named_property(env, object, "message", message) == napi_ok &&
            napi_get_global(env, &global) == napi_ok;
        if (built && event->data != nullptr) {
            napi_value buffer = nullptr;
            // The bytes are copied into a new Buffer, so the event can be freed right after the
            // call.
            built = napi_create_buffer_copy(env, event->data_length, event->data, nullptr, &buffer) == napi_ok &&
                    napi_set_named_property(env, object, "data", buffer) == napi_ok;
        }
        if (built) {
            // The callback is called with the global object as `this`, and its result is ignored.
            napi_call_function(env, global, callback, 1, &object, nullptr);
        } else {
            // Left to Node-API's handling of exceptions in thread-safe-function
            // callbacks, like an exception of the callback itself.
            throw_failure(env, "linewire : evenement du port non transmis");
        }
    }
    free_event(event);
}

napi_value js_list(napi_env env, napi_callback_info info) {
    std::size_t argc = 1;
    napi_value argv[1] = {nullptr};
    // A failure here throws an Error through throw_failure and returns nullptr.
    LW_CHECK(napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr));
    bool flag = false;
    // Only a boolean first argument can turn on pseudo-terminals. Anything else, or no argument,
    // leaves them out.
    if (argc >= 1 && type_of(env, argv[0]) == napi_boolean) {
        LW_CHECK(napi_get_value_bool(env, argv[0], &flag));
    }

    // The directory is device_root(), so test builds can point the scan elsewhere.
    const std::vector<DeviceEntry> devices = list_devices(device_root(), flag);
    napi_value array = nullptr;
    LW_CHECK(napi_create_array_with_length(env, devices.size(), &array));
    for (std::size_t i = 0; i < devices.size(); ++i) {
        napi_value item = nullptr;
        napi_value path = nullptr;
        napi_value name = nullptr;
        napi_value system = nullptr;
        // Any failed step throws and abandons the partly built array.
        LW_CHECK(napi_create_object(env, &item));
        LW_CHECK(napi_create_string_utf8(env, devices[i].path.data(), devices[i].path.size(), &path));
        LW_CHECK(napi_create_string_utf8(env, devices[i].name.data(), devices[i].name.size(), &name));
        LW_CHECK(napi_get_boolean(env, devices[i].system, &system));
        LW_CHECK(napi_set_named_property(env, item, "path", path));
        LW_CHECK(napi_set_named_property(env, item, "name", name));
        LW_CHECK(napi_set_named_property(env, item, "system", system));
        LW_CHECK(napi_set_element(env, array, static_cast<uint32_t>(i), item));
    }
    return array;
}

napi_value js_open(napi_env env, napi_callback_info info) {
    std::size_t argc = 2;
    napi_value argv[2] = {nullptr, nullptr};
    LW_CHECK(napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr));
    // Checking argc first means a missing callback is a TypeError and never reaches port_open.
    if (argc < 2) {
        napi_throw_type_error(env, nullptr, "open(options, callback) attend deux arguments");
        return nullptr;
    }

    OpenOptions options;
    // A non-object first argument is not an error; port_open then gets the OpenOptions defaults.
    if (type_of(env, argv[0]) == napi_object) {
        napi_value value = nullptr;
        std::string text;

        // Options are read in a fixed order, and a getter that throws stops reading at that
        // option.
        if (!get_option(env, argv[0], "path", &value)) return throw_failure(env, kMsgNodeApiFailed);
        switch (read_string(env, value, kMaxPathBytes, &text)) {
            case StringRead::ok: options.path = text; break;
            // Over kMaxPathBytes the path is flagged, never cut, so port_open sees the flag
            // instead of a shortened path that could name another device.
            case StringRead::too_long: options.path_too_long = true; break;
            case StringRead::failed: return throw_failure(env, kMsgNodeApiFailed);
            case StringRead::absent: break;
        }

        if (!get_option(env, argv[0], "allowPty", &value)) return throw_failure(env, kMsgNodeApiFailed);
        // A non-boolean allowPty is ignored and keeps the default.
        if (value != nullptr && type_of(env, value) == napi_boolean) {
            LW_CHECK(napi_get_value_bool(env, value, &options.allow_pty));
        }

        double number = 0;
        if (!get_option(env, argv[0], "baudRate", &value)) return throw_failure(env, kMsgNodeApiFailed);
        if (read_number(env, value, &number)) {
            // baudRate is passed on unchecked, as any double.
            options.baud_rate = number;
        }
        if (!get_option(env, argv[0], "dataBits", &value)) return throw_failure(env, kMsgNodeApiFailed);
        if (read_number(env, value, &number)) {
            // 5, 6 and 7 are kept, and any other number, such as 9 or 7.5, becomes 8.
            options.data_bits = (number == 5 || number == 6 || number == 7) ? static_cast<int>(number) : 8;
        }
        if (!get_option(env, argv[0], "stopBits", &value)) return throw_failure(env, kMsgNodeApiFailed);
        if (read_number(env, value, &number)) {
            // Only exactly 2 selects two stop bits; any other number selects one.
            options.stop_bits = number == 2 ? 2 : 1;
        }

        if (!get_option(env, argv[0], "parity", &value)) return throw_failure(env, kMsgNodeApiFailed);
        switch (read_string(env, value, 15, &text)) {
            case StringRead::ok: options.parity = text; break;
            // A parity text over 15 bytes falls back to "none"; a shorter unknown text is passed
            // on as is.
            case StringRead::too_long: options.parity = "none"; break;
            case StringRead::failed: return throw_failure(env, kMsgNodeApiFailed);
            case StringRead::absent: break;
        }
        if (!get_option(env, argv[0], "flowControl", &value)) return throw_failure(env, kMsgNodeApiFailed);
        switch (read_string(env, value, 15, &text)) {
            case StringRead::ok: options.flow_control = text; break;
            case StringRead::too_long: options.flow_control = "none"; break;
            case StringRead::failed: return throw_failure(env, kMsgNodeApiFailed);
            case StringRead::absent: break;
        }
    }
    // The callback argument and deliver_event are handed to port_open together, which ties that
    // callback to the port's events.
    const OpenResult result = port_open(env, argv[1], options, deliver_event);
    if (result.kind != OpenErrorKind::none) {
        return throw_open_error(env, result);
    }
    napi_value id = nullptr;
    LW_CHECK(napi_create_int32(env, result.id, &id));
    return id;
}

napi_value js_write(napi_env env, napi_callback_info info) {
    std::size_t argc = 2;
    napi_value argv[2] = {nullptr, nullptr};
    LW_CHECK(napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr));
    // A missing or non-integer id becomes 0, which names no port.
    const int32_t id = argc >= 1 ? read_port_id(env, argv[0]) : 0;

    bool is_buffer = false;
    void* data = nullptr;
    std::size_t length = 0;
    if (argc >= 2) {
        LW_CHECK(napi_is_buffer(env, argv[1], &is_buffer));
        // A non-Buffer second argument leaves data null and length 0. is_buffer then tells
        // port_write that no Buffer was given, which is different from an empty one.
        if (is_buffer) {
            LW_CHECK(napi_get_buffer_info(env, argv[1], &data, &length));
        }
    }
    const WriteOutcome outcome = port_write(id, static_cast<const uint8_t*>(data), length, is_buffer);
    // JavaScript sees true only when the data was queued; every other WriteOutcome gives false.
    return make_bool(env, outcome == WriteOutcome::queued);
}

napi_value js_send_break(napi_env env, napi_callback_info info) {
    std::size_t argc = 1;
    napi_value argv[1] = {nullptr};
    LW_CHECK(napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr));
    // The same id rule as write applies, so a bad id gives false.
    return make_bool(env, port_send_break(argc >= 1 ? read_port_id(env, argv[0]) : 0));
}

napi_value js_close(napi_env env, napi_callback_info info) {
    std::size_t argc = 1;
    napi_value argv[1] = {nullptr};
    LW_CHECK(napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr));
    return make_bool(env, port_close(argc >= 1 ? read_port_id(env, argv[0]) : 0));
}

// Registered by module init with its own env, so the ports opened from an environment are closed
// when that environment is torn down.
void close_ports_of_env(void* arg) { port_close_all(static_cast<napi_env>(arg)); }

}  // namespace
}  // namespace linewire

NAPI_MODULE_INIT() {
    using namespace linewire;
    // Five plain functions are exported under their JavaScript names.
    const napi_property_descriptor properties[] = {
        {"list", nullptr, js_list, nullptr, nullptr, nullptr, napi_default_jsproperty, nullptr},
        {"open", nullptr, js_open, nullptr, nullptr, nullptr, napi_default_jsproperty, nullptr},
        {"write", nullptr, js_write, nullptr, nullptr, nullptr, napi_default_jsproperty, nullptr},
        {"sendBreak", nullptr, js_send_break, nullptr, nullptr, nullptr, napi_default_jsproperty, nullptr},
        {"close", nullptr, js_close, nullptr, nullptr, nullptr, napi_default_jsproperty, nullptr},
    };
    // Any failure during init returns nullptr, so no half-set-up module is exported.
    if (napi_define_properties(env, exports, sizeof properties / sizeof properties[0], properties) != napi_ok) {
        return nullptr;
    }
    // The hook's argument is env itself, which close_ports_of_env casts back.
    if (napi_add_env_cleanup_hook(env, close_ports_of_env, env) != napi_ok) {
        return nullptr;
    }
    return exports;
}
