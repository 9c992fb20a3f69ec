// cirrusbox: the application's records in the user's private iCloud database.
// Every answer is a JSON text that JavaScript parses itself; every export
// returns a promise (containerIdentifier excepted) and never throws.
#include <node_api.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cloud_database.h"

#ifdef CIRRUSBOX_TEST_CONTROL
napi_value cirrusbox_test_control(napi_env env);
#endif

namespace cirrusbox {
namespace {

constexpr const char* kContainerIdentifier = "iCloud.com.tamberlox.varnix";
constexpr const char* kRecordField = "data";
constexpr const char* kResourceName = "ck_async";
constexpr const char* kArgumentDomain = "cirrusbox";

constexpr const char* kMsgRecordTypeRequired = "recordType requis";
constexpr const char* kMsgSaveArgsRequired = "recordType, recordName et data requis";
constexpr const char* kMsgRecordNameRequired = "recordName requis";
constexpr const char* kMsgNoTsfn = "CloudKit: tsfn indisponible";
constexpr const char* kMsgCloudError = "CloudKit error";
constexpr const char* kMsgCloudException = "CloudKit exception";

// What one JavaScript environment shares with the completions of its calls.
// A completion that arrives after the environment was torn down finds `alive`
// false and leaves the environment's thread-safe functions alone.
struct EnvState {
    std::mutex mu;
    bool alive = true;
};

// The texts are moved in when the call settles, never copied: a fetched
// array can run to hundreds of megabytes.
struct AsyncCall {
    napi_deferred deferred;
    napi_threadsafe_function tsfn;
    bool ok;
    std::string result;
    std::string error;
    std::shared_ptr<EnvState> env_state;
};

void free_call(AsyncCall* call) { delete call; }

void clear_pending_exception(napi_env env) {
    bool pending = false;
    if (napi_is_exception_pending(env, &pending) == napi_ok && pending) {
        napi_value ignored = nullptr;
        napi_get_and_clear_last_exception(env, &ignored);
    }
}

// A JavaScript string of every byte of `text`. False when the engine cannot
// make it: V8 refuses UTF-8 texts longer than its maximum string length
// (about 512 MiB on 64-bit hosts), which a large fetch can exceed.
bool js_string(napi_env env, const std::string& text, napi_value* out) {
    if (napi_create_string_utf8(env, text.data(), text.size(), out) == napi_ok) return true;
    clear_pending_exception(env);
    return false;
}

std::string too_long_text(const char* what, std::size_t bytes) {
    return std::string("CloudKit: ") + what + " trop long pour une chaine JavaScript (" + std::to_string(bytes) +
           " octets)";
}

// Rejects with an Error carrying `message`; a message that cannot become a
// string is replaced by one that says so, so the promise always settles.
void reject_with(napi_env env, napi_deferred deferred, const std::string& message) {
    napi_value reason = nullptr;
    napi_value text = nullptr;
    if (js_string(env, message, &text) || js_string(env, too_long_text("message d'erreur", message.size()), &text)) {
        if (napi_create_error(env, nullptr, text, &reason) != napi_ok) {
            clear_pending_exception(env);
            reason = text;
        }
    } else {
        napi_get_undefined(env, &reason);
    }
    napi_reject_deferred(env, deferred, reason);
}

// Runs on the JavaScript thread, or with a null env while the environment's
// thread-safe function is torn down with this call still queued.
void ck_settle(napi_env env, napi_value /*js_callback*/, void* /*context*/, void* data) {
    auto* call = static_cast<AsyncCall*>(data);
    if (call == nullptr) return;
    if (env != nullptr) {
        napi_value text = nullptr;
        if (!call->ok) {
            reject_with(env, call->deferred, call->error);
        } else if (js_string(env, call->result, &text)) {
            napi_resolve_deferred(env, call->deferred, text);
        } else {
            reject_with(env, call->deferred, too_long_text("resultat", call->result.size()));
        }
    }
    free_call(call);
}

// Hands the outcome to the JavaScript thread: one blocking call of the
// thread-safe function (its queue is unbounded, so this never waits), then
// its release. Safe from any thread, and after the environment has gone.
void deliver(AsyncCall* call) noexcept {
    std::shared_ptr<EnvState> state = call->env_state;
    std::lock_guard lock(state->mu);
    if (!state->alive) {
        free_call(call);
        return;
    }
    napi_threadsafe_function tsfn = call->tsfn;
    if (napi_call_threadsafe_function(tsfn, call, napi_tsfn_blocking) != napi_ok) {
        // The function is closing: the call will never reach ck_settle.
        free_call(call);
        return;
    }
    napi_release_threadsafe_function(tsfn, napi_tsfn_release);
}

// One asynchronous call in flight. Shared by the handlers of its operations
// (a paged query, a retried save); settles the promise exactly once, and
// rejects it if the last handler goes away without having settled it.
class PendingCall {
public:
    explicit PendingCall(AsyncCall* call) : call_(call) {}
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;
    ~PendingCall() { settle(false, kMsgCloudError); }

    void resolve(std::string text) { settle(true, std::move(text)); }
    void reject(std::string text) { settle(false, std::move(text)); }

private:
    void settle(bool ok, std::string&& text) noexcept {
        AsyncCall* call;
        {
            std::lock_guard lock(mu_);
            call = call_;
            call_ = nullptr;
        }
        if (call == nullptr) return;
        call->ok = ok;
        (ok ? call->result : call->error) = std::move(text);
        deliver(call);
    }

    std::mutex mu_;
    AsyncCall* call_;
};

using CallPtr = std::shared_ptr<PendingCall>;

std::string exception_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const CloudException& raised) {
        return raised.reason().value_or(kMsgCloudException);
    } catch (...) {
        return kMsgCloudException;
    }
}

// Runs a completion handler: whatever it raises rejects the call.
template <typename Body>
void guarded(const CallPtr& call, Body&& body) noexcept {
    try {
        body();
    } catch (...) {
        call->reject(exception_text(std::current_exception()));
    }
}

std::string error_text(const ErrorPtr& error) {
    if (!error) return kMsgCloudError;
    return error->localized_description().value_or(kMsgCloudError);
}

// Argument failures read like any other error: the description of an error
// of the add-on's own domain.
CloudError argument_error(long code, const char* message) {
    CloudError error;
    error.domain = kArgumentDomain;
    error.code = code;
    error.description = message;
    return error;
}

std::int64_t to_millis(Seconds seconds) {
    double ms = seconds * 1000.0;
    if (std::isnan(ms)) return 0;
    if (ms >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (ms <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(ms);  // truncates toward zero
}

Seconds now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::string to_json(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Appends `text` as a JSON string, escaped as to_json escapes UTF-8 text but
// without its per-character formatting, which made large fetches slow. Bytes
// that are not UTF-8 pass through: the engine turns each bad sequence into
// U+FFFD when it makes the JavaScript string, and never swallows the ASCII
// quote or comma that follows one.
void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    std::size_t copied = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text, copied, i - copied);
        copied = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
        }
    }
    out.append(text, copied);
    out += '"';
}

CloudContainer& container() { return container_with_identifier(kContainerIdentifier); }

// Argument i of at most n as a string; no result when it is missing or is not
// a string.
std::optional<std::string> ck_string_arg(napi_env env, napi_callback_info info, std::size_t i, std::size_t n) {
    std::size_t argc = n;
    std::unique_ptr<napi_value[]> argv(new napi_value[n]);
    if (napi_get_cb_info(env, info, &argc, argv.get(), nullptr, nullptr) != napi_ok) return std::nullopt;
    if (argc < i + 1) return std::nullopt;
    std::size_t length = 0;
    if (napi_get_value_string_utf8(env, argv[i], nullptr, 0, &length) != napi_ok) return std::nullopt;
    std::string buffer(length + 1, '\0');
    std::size_t copied = 0;
    if (napi_get_value_string_utf8(env, argv[i], buffer.data(), buffer.size(), &copied) != napi_ok) return std::nullopt;
    buffer.resize(copied);
    return buffer;
}

std::shared_ptr<EnvState> env_state_of(napi_env env, napi_callback_info info) {
    void* data = nullptr;
    if (napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data) != napi_ok || data == nullptr) return nullptr;
    return *static_cast<std::shared_ptr<EnvState>*>(data);
}

struct Begun {
    napi_value promise = nullptr;
    CallPtr call;  // null when the promise is already settled
};

Begun ck_begin_async(napi_env env, napi_callback_info info) {
    Begun begun;
    auto* call = new (std::nothrow) AsyncCall{};
    if (call == nullptr) return begun;
    if (napi_create_promise(env, &call->deferred, &begun.promise) != napi_ok) {
        delete call;
        begun.promise = nullptr;
        return begun;
    }
    call->env_state = env_state_of(env, info);
    napi_value resource_name = nullptr;
    napi_status status = call->env_state ? napi_create_string_utf8(env, kResourceName, NAPI_AUTO_LENGTH, &resource_name)
                                         : napi_generic_failure;
    if (status == napi_ok) {
        status = napi_create_threadsafe_function(env, nullptr, nullptr, resource_name, 0, 1, nullptr, nullptr, nullptr,
                                                 ck_settle, &call->tsfn);
    }
    if (status != napi_ok) {
        clear_pending_exception(env);
        reject_with(env, call->deferred, kMsgNoTsfn);
        delete call;
        return begun;
    }
    try {
        begun.call = std::make_shared<PendingCall>(call);
    } catch (...) {
        call->ok = false;
        call->error = kMsgCloudError;
        deliver(call);
    }
    return begun;
}

napi_value undefined_value(napi_env env) {
    napi_value value = nullptr;
    napi_get_undefined(env, &value);
    return value;
}

// Runs an export body that settles `call`; whatever it raises rejects it.
template <typename Body>
napi_value run_export(napi_env env, napi_callback_info info, Body&& body) noexcept {
    Begun begun;
    try {
        begun = ck_begin_async(env, info);
    } catch (...) {
    }
    if (begun.promise == nullptr) return undefined_value(env);
    if (!begun.call) return begun.promise;
    try {
        body(begun.call);
    } catch (...) {
        begun.call->reject(exception_text(std::current_exception()));
    }
    return begun.promise;
}

// ---- accountStatus --------------------------------------------------------

const char* status_word(long status) {
    switch (status) {
        case 1: return "available";
        case 2: return "restricted";
        case 3: return "noAccount";
        case 4: return "temporarilyUnavailable";
        default: return "couldNotDetermine";
    }
}

napi_value account_status(napi_env env, napi_callback_info info) {
    return run_export(env, info, [](const CallPtr& call) {
        container().account_status([call](long status, ErrorPtr error) {
            guarded(call, [&] {
                if (error) {
                    call->reject(error_text(error));
                    return;
                }
                call->resolve(std::string("\"") + status_word(status) + "\"");
            });
        });
    });
}

// ---- fetchAll -------------------------------------------------------------

// The array text is written as records arrive, keys in the order to_json
// gives them.
struct FetchState {
    CallPtr call;
    std::string text = "[";
    std::optional<std::string> failure;  // raised while a record was read
};

void add_query_page(const std::shared_ptr<FetchState>& state, std::optional<Query> query, CursorPtr cursor) {
    QueryOperation operation;
    operation.query = std::move(query);
    operation.cursor = std::move(cursor);
    operation.record_fetched = [state](const CloudRecord& record) {
        if (state->failure) return;
        try {
            const FieldValue* data = record.object_for_key(kRecordField);
            const auto* text = data != nullptr ? std::get_if<std::string>(data) : nullptr;
            std::optional<Seconds> date = record.modification_date ? record.modification_date : record.creation_date;
            std::string& out = state->text;
            out += out.size() == 1 ? "{\"data\":" : ",{\"data\":";
            append_json_string(out, text != nullptr ? std::string_view(*text) : std::string_view());
            out += ",\"modTime\":";
            out += std::to_string(to_millis(date.value_or(0.0)));
            out += ",\"recordName\":";
            append_json_string(out, record.record_id.record_name);
            out += '}';
        } catch (...) {
            state->failure = exception_text(std::current_exception());
        }
    };
    operation.query_completion = [state](CursorPtr next, ErrorPtr error) {
        guarded(state->call, [&] {
            if (state->failure) {
                state->call->reject(*state->failure);
            } else if (error) {
                state->call->reject(error_text(error));
            } else if (next) {
                add_query_page(state, std::nullopt, std::move(next));
            } else {
                state->text += ']';
                state->call->resolve(std::move(state->text));
            }
        });
    };
    container().private_cloud_database().add_operation(std::move(operation));
}

napi_value fetch_all(napi_env env, napi_callback_info info) {
    auto record_type = ck_string_arg(env, info, 0, 1);
    return run_export(env, info, [&](const CallPtr& call) {
        if (!record_type) {
            call->reject(*argument_error(1, kMsgRecordTypeRequired).description);
            return;
        }
        auto state = std::make_shared<FetchState>();
        state->call = call;
        add_query_page(state, Query{*record_type}, nullptr);
    });
}

// ---- save -----------------------------------------------------------------

// The server's record carried by a conflict on this save, if the error is one.
RecordPtr conflicting_server_record(const ErrorPtr& error) {
    if (error->code == ck_error::server_record_changed) {
        if (auto server = error->server_record_value()) return server;
    }
    if (error->code == ck_error::partial_failure) {
        ErrorPtr item = error->first_partial_error();
        if (item && item->code == ck_error::server_record_changed) return item->server_record_value();
    }
    return nullptr;
}

void save_with_retry(const CallPtr& call, RecordPtr record, std::string data, bool retried) {
    record->set_object(kRecordField, data);
    ModifyRecordsOperation operation;
    operation.records_to_save.push_back(std::move(record));
    operation.save_policy = SavePolicy::all_keys;
    operation.quality_of_service = kQualityOfServiceUserInitiated;
    operation.modify_completion = [call, data = std::move(data), retried](std::vector<RecordPtr> saved,
                                                                          std::vector<RecordId>, ErrorPtr error) {
        guarded(call, [&] {
            if (error) {
                if (!retried) {
                    if (RecordPtr server = conflicting_server_record(error)) {
                        save_with_retry(call, std::make_shared<CloudRecord>(*server), data, true);
                        return;
                    }
                }
                call->reject(error_text(error));
                return;
            }
            const CloudRecord* first = saved.empty() ? nullptr : saved.front().get();
            Seconds modified = first != nullptr && first->modification_date ? *first->modification_date : now_seconds();
            call->resolve(to_json({{"recordName", first != nullptr ? first->record_id.record_name : std::string()},
                                   {"modTime", to_millis(modified)}}));
        });
    };
    container().private_cloud_database().add_operation(std::move(operation));
}

napi_value save(napi_env env, napi_callback_info info) {
    auto record_type = ck_string_arg(env, info, 0, 3);
    auto record_name = ck_string_arg(env, info, 1, 3);
    auto data = ck_string_arg(env, info, 2, 3);
    return run_export(env, info, [&](const CallPtr& call) {
        if (!record_type || !record_name || !data) {
            call->reject(*argument_error(2, kMsgSaveArgsRequired).description);
            return;
        }
        auto record = std::make_shared<CloudRecord>();
        record->record_type = *record_type;
        record->record_id.record_name = *record_name;
        save_with_retry(call, std::move(record), std::move(*data), false);
    });
}

// ---- remove ---------------------------------------------------------------

bool removal_succeeded(const ErrorPtr& error) {
    if (!error) return true;
    if (error->code == ck_error::unknown_item) return true;
    if (error->code == ck_error::partial_failure) {
        ErrorPtr item = error->first_partial_error();
        return !item || item->code == ck_error::unknown_item;
    }
    return false;
}

napi_value remove(napi_env env, napi_callback_info info) {
    auto record_name = ck_string_arg(env, info, 0, 1);
    return run_export(env, info, [&](const CallPtr& call) {
        if (!record_name) {
            call->reject(*argument_error(3, kMsgRecordNameRequired).description);
            return;
        }
        ModifyRecordsOperation operation;
        operation.record_ids_to_delete.push_back(RecordId{*record_name});
        operation.quality_of_service = kQualityOfServiceUserInitiated;
        operation.modify_completion = [call](std::vector<RecordPtr>, std::vector<RecordId>, ErrorPtr error) {
            guarded(call, [&] {
                if (removal_succeeded(error)) {
                    call->resolve("{\"ok\":true}");
                } else {
                    call->reject(error_text(error));
                }
            });
        };
        container().private_cloud_database().add_operation(std::move(operation));
    });
}

// ---- containerIdentifier and registration ---------------------------------

napi_value container_identifier(napi_env env, napi_callback_info) {
    napi_value value = nullptr;
    if (!js_string(env, kContainerIdentifier, &value)) {
        napi_throw_error(env, nullptr, "CloudKit: identifiant du conteneur indisponible");
        return nullptr;
    }
    return value;
}

void env_teardown(void* data) {
    auto* holder = static_cast<std::shared_ptr<EnvState>*>(data);
    {
        std::lock_guard lock((*holder)->mu);
        (*holder)->alive = false;
    }
    delete holder;
}

napi_value init(napi_env env, napi_value exports) {
    auto* holder = new std::shared_ptr<EnvState>(std::make_shared<EnvState>());
    if (napi_add_env_cleanup_hook(env, env_teardown, holder) != napi_ok) {
        delete holder;
        return nullptr;
    }
    struct Export {
        const char* name;
        napi_callback callback;
    };
    const Export table[] = {
        {"containerIdentifier", container_identifier},
        {"accountStatus", account_status},
        {"fetchAll", fetch_all},
        {"save", save},
        {"remove", remove},
    };
    for (const auto& entry : table) {
        napi_value fn = nullptr;
        if (napi_create_function(env, entry.name, NAPI_AUTO_LENGTH, entry.callback, holder, &fn) != napi_ok ||
            napi_set_named_property(env, exports, entry.name, fn) != napi_ok) {
            return nullptr;
        }
    }
#ifdef CIRRUSBOX_TEST_CONTROL
    if (napi_value control = cirrusbox_test_control(env)) napi_set_named_property(env, exports, "_control", control);
#endif
    return exports;
}

}  // namespace
}  // namespace cirrusbox

NAPI_MODULE_INIT() { return cirrusbox::init(env, exports); }
