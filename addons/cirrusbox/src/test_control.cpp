// Test-only control of the in-memory record store, exported as `_control` by
// the test build of the module (cirrusbox_testing.node) and absent from
// cirrusbox.node. Arguments and answers are JSON texts.
#include <node_api.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "memory_database.h"

namespace {

using cirrusbox::MemoryCloud;
using nlohmann::json;

// Fetches argument `i` as UTF-8 text, or nullopt when too few arguments were passed or the value
// is not a string. The first call only measures the length in bytes. The buffer gets one extra
// byte because Node-API ends what it copies with a NUL, and the resize then drops that byte.
// Example: "abc" measures 3, is copied into 4 bytes, then trimmed back to 3.
std::optional<std::string> string_arg(napi_env env, napi_callback_info info, std::size_t i) {
    std::size_t argc = 4;
    napi_value argv[4];
    if (napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr) != napi_ok || argc <= i) return std::nullopt;
    std::size_t length = 0;
    if (napi_get_value_string_utf8(env, argv[i], nullptr, 0, &length) != napi_ok) return std::nullopt;
    std::string text(length + 1, '\0');
    napi_get_value_string_utf8(env, argv[i], text.data(), text.size(), &length);
    text.resize(length);
    return text;
}

// Failure becomes a C++ exception so that `control` reports it as a TypeError instead of returning
// an empty answer.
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

// Runs a control body; a bad argument throws a JavaScript TypeError.
template <typename Body>
napi_value control(napi_env env, Body&& body) {
    // Any std::exception from the body ends up here and becomes a pending TypeError with its
    // what() text. That covers the std::invalid_argument thrown in this file and nlohmann's parse
    // and type errors. The nullptr return then lets JavaScript see the exception.
    try {
        return body();
    } catch (const std::exception& error) {
        napi_throw_type_error(env, nullptr, error.what());
        return nullptr;
    }
}

// A missing or non-string argument and malformed JSON both throw, so every control that takes JSON
// rejects them with a TypeError.
json parse_arg(napi_env env, napi_callback_info info, std::size_t i) {
    auto text = string_arg(env, info, i);
    if (!text) throw std::invalid_argument("expected a JSON text argument");
    return json::parse(*text);
}

// Three cases for `key`: a missing key gives `absent`, an explicit JSON null gives nullopt, and
// any other value must be a string or get<> throws. Example: {"code":5} yields the caller's
// default, while {"code":5,"description":null} yields no description at all.
std::optional<std::string> optional_text(const json& object, const char* key, std::optional<std::string> absent) {
    if (!object.contains(key)) return absent;
    if (object.at(key).is_null()) return std::nullopt;
    return object.at(key).get<std::string>();
}

// Integers are tested before other numbers, so 3 stays std::int64_t and 3.5 becomes double.
// Booleans, arrays, null and objects without a known key are rejected.
cirrusbox::FieldValue field_value(const json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number()) return value.get<double>();
    if (value.is_object() && value.contains("bytes")) {
        // Raw bytes, as hexadecimal digits: text that need not be UTF-8.
        const std::string hex = value.at("bytes").get<std::string>();
        std::string bytes;
        // Two hex digits make one byte. Example: "4142" gives the two bytes 'A' and 'B'.
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        return bytes;
    }
    if (value.is_object() && value.contains("unreadable"))
        return cirrusbox::UnreadableValue{optional_text(value, "unreadable", std::nullopt)};
    throw std::invalid_argument("unsupported field value");
}

// "code" is required, because at() throws when it is absent. A description left out falls back to
// default_description(code), while null means none. "serverRecord" defaults to false. "raises" is
// set whenever the key exists, even with a null reason. Each "partial" item follows the same
// rules, and its recordName defaults to the empty string.
MemoryCloud::ErrorSpec error_spec(const json& spec) {
    MemoryCloud::ErrorSpec out;
    out.code = spec.at("code").get<long>();
    out.description = optional_text(spec, "description", MemoryCloud::default_description(out.code));
    out.server_record = spec.value("serverRecord", false);
    if (spec.contains("raises")) out.raises = cirrusbox::UnreadableValue{optional_text(spec, "raises", std::nullopt)};
    const json partial = spec.value("partial", json::array());
    for (const auto& item : partial) {
        MemoryCloud::ErrorSpec::Item entry;
        entry.record_name = item.value("recordName", std::string());
        entry.code = item.at("code").get<long>();
        entry.description = optional_text(item, "description", MemoryCloud::default_description(entry.code));
        entry.server_record = item.value("serverRecord", false);
        out.partial.push_back(std::move(entry));
    }
    return out;
}

// kind_name below is the inverse, so the operation log reports the same spellings that
// injectErrors accepts.
MemoryCloud::OperationKind kind_of(const std::string& name) {
    if (name == "accountStatus") return MemoryCloud::OperationKind::account_status;
    if (name == "query") return MemoryCloud::OperationKind::query;
    if (name == "modify") return MemoryCloud::OperationKind::modify;
    throw std::invalid_argument("unknown operation kind: " + name);
}

const char* kind_name(MemoryCloud::OperationKind kind) {
    switch (kind) {
        case MemoryCloud::OperationKind::account_status: return "accountStatus";
        case MemoryCloud::OperationKind::query: return "query";
        case MemoryCloud::OperationKind::modify: return "modify";
    }
    return "";
}

// Strings and numbers read back as themselves, and raw bytes seeded as {"bytes": hex} come back as
// a plain string. Any other alternative is reported only as {"unreadable": true}, without its
// reason.
json field_json(const cirrusbox::FieldValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    if (const auto* number = std::get_if<std::int64_t>(&value)) return *number;
    if (const auto* real = std::get_if<double>(&value)) return *real;
    return json{{"unreadable", true}};
}

template <typename T>
json optional_json(const std::optional<T>& value) {
    // An empty optional becomes JSON null, so the key is present in the answer either way.
    return value ? json(*value) : json(nullptr);
}

// reset()
napi_value reset(napi_env env, napi_callback_info) {
    return control(env, [&] {
        cirrusbox::memory_cloud().reset();
        return undefined_value(env);
    });
}

// setAccountStatus(json number)
napi_value set_account_status(napi_env env, napi_callback_info info) {
    return control(env, [&] {
        // get<long> throws for a non-number, so a bad status surfaces as a TypeError.
        cirrusbox::memory_cloud().set_account_status(parse_arg(env, info, 0).get<long>());
        return undefined_value(env);
    });
}

// setPageSize(json number)
napi_value set_page_size(napi_env env, napi_callback_info info) {
    return control(env, [&] {
        cirrusbox::memory_cloud().set_page_size(parse_arg(env, info, 0).get<std::size_t>());
        return undefined_value(env);
    });
}

// seed(json [{recordType, recordName, fields: {k: v}, creationDate, modificationDate}])
// Dates are seconds since 1970; a value {"unreadable": reason} raises when read,
// a value {"bytes": hex} is a string of those raw bytes.
napi_value seed(napi_env env, napi_callback_info info) {
    return control(env, [&] {
        // Records are put one at a time, so an error in a later entry leaves the earlier entries
        // already stored.
        for (const auto& entry : parse_arg(env, info, 0)) {
            cirrusbox::CloudRecord record;
            record.record_type = entry.at("recordType").get<std::string>();
            record.record_id.record_name = entry.at("recordName").get<std::string>();
            const json fields = entry.value("fields", json::object());
            // Fields follow the key order of the parsed object, which for nlohmann::json is sorted
            // by key.
            for (const auto& [key, value] : fields.items()) record.fields.emplace_back(key, field_value(value));
            // A date that is missing or null stays unset; any other value must be a number.
            if (entry.contains("creationDate") && !entry.at("creationDate").is_null())
                record.creation_date = entry.at("creationDate").get<double>();
            if (entry.contains("modificationDate") && !entry.at("modificationDate").is_null())
                record.modification_date = entry.at("modificationDate").get<double>();
            cirrusbox::memory_cloud().put_record(std::move(record));
        }
        return undefined_value(env);
    });
}

// record(recordName) -> json of the stored record, or "null"
napi_value record(napi_env env, napi_callback_info info) {
    return control(env, [&] {
        auto name = string_arg(env, info, 0);
        if (!name) throw std::invalid_argument("expected a record name");
        auto stored = cirrusbox::memory_cloud().stored_record(*name);
        // The answer is the text "null" rather than JavaScript null, so the caller can JSON.parse
        // every answer the same way.
        if (!stored) return string_value(env, "null");
        json fields = json::object();
        for (const auto& [key, value] : stored->fields) fields[key] = field_json(value);
        json out = {{"recordType", stored->record_type},
                    {"recordName", stored->record_id.record_name},
                    {"fields", fields},
                    {"creationDate", optional_json(stored->creation_date)},
                    {"modificationDate", optional_json(stored->modification_date)},
                    {"changeTag", optional_json(stored->change_tag)}};
        return string_value(env, out.dump());
    });
}

// injectErrors(kind, json [spec | null, ...])
napi_value inject_errors(napi_env env, napi_callback_info info) {
    return control(env, [&] {
        auto kind = string_arg(env, info, 0);
        if (!kind) throw std::invalid_argument("expected an operation kind");
        std::vector<std::optional<MemoryCloud::ErrorSpec>> errors;
        // Entries keep their array order. kind_of runs only after every entry has parsed, so
        // nothing is injected unless the kind and all specs are valid.
        for (const auto& entry : parse_arg(env, info, 1)) {
            if (entry.is_null()) {
                errors.emplace_back(std::nullopt);
            } else {
                errors.emplace_back(error_spec(entry));
            }
        }
        cirrusbox::memory_cloud().inject_errors(kind_of(*kind), std::move(errors));
        return undefined_value(env);
    });
}

// operations() -> json [{kind, recordType, fromCursor, resultsLimit, qualityOfService, savePolicy, save, delete}]
napi_value operations(napi_env env, napi_callback_info) {
    return control(env, [&] {
        json out = json::array();
        // operation_log returns a vector by value, so this loop walks a snapshot and not the live
        // log.
        for (const auto& op : cirrusbox::memory_cloud().operation_log()) {
            out.push_back({{"kind", kind_name(op.kind)},
                           {"recordType", op.record_type},
                           {"fromCursor", op.from_cursor},
                           {"resultsLimit", optional_json(op.results_limit)},
                           {"qualityOfService", optional_json(op.quality_of_service)},
                           {"savePolicy", optional_json(op.save_policy)},
                           {"save", op.saved_names},
                           {"delete", op.deleted_names}});
        }
        return string_value(env, out.dump());
    });
}

napi_value hold(napi_env env, napi_callback_info) {
    return control(env, [&] {
        // Operations posted after this wait in the queue until release.
        cirrusbox::memory_cloud().hold();
        return undefined_value(env);
    });
}

napi_value release(napi_env env, napi_callback_info) {
    return control(env, [&] {
        cirrusbox::memory_cloud().release();
        return undefined_value(env);
    });
}

// pending() -> number of operations queued or running
napi_value pending(napi_env env, napi_callback_info) {
    return control(env, [&] {
        napi_value value = nullptr;
        // The count is narrowed to 32 bits for napi_create_uint32.
        napi_create_uint32(env, static_cast<std::uint32_t>(cirrusbox::memory_cloud().pending()), &value);
        return value;
    });
}

}  // namespace

// Each table entry becomes a function property under its own name. Any failed creation or
// assignment returns nullptr instead of a partly filled object.
napi_value cirrusbox_test_control(napi_env env) {
    napi_value object = nullptr;
    if (napi_create_object(env, &object) != napi_ok) return nullptr;
    struct Entry {
        const char* name;
        napi_callback callback;
    };
    const Entry table[] = {
        {"reset", reset},
        {"setAccountStatus", set_account_status},
        {"setPageSize", set_page_size},
        {"seed", seed},
        {"record", record},
        {"injectErrors", inject_errors},
        {"operations", operations},
        {"hold", hold},
        {"release", release},
        {"pending", pending},
    };
    for (const auto& entry : table) {
        napi_value fn = nullptr;
        if (napi_create_function(env, entry.name, NAPI_AUTO_LENGTH, entry.callback, nullptr, &fn) != napi_ok ||
            napi_set_named_property(env, object, entry.name, fn) != napi_ok)
            return nullptr;
    }
    return object;
}
