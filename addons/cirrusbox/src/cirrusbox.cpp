// cirrusbox: the application's records in the user's private iCloud database.
// Every answer is a JSON text that JavaScript parses itself; every export
// returns a promise (containerIdentifier excepted) and never throws.
#include <node_api.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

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

struct AsyncCall {
  napi_deferred deferred;
  napi_threadsafe_function tsfn;
  bool ok;
  char* result;
  char* error;
  std::shared_ptr<EnvState> env_state;
};

char* copy_text(const std::string& text) {
  auto* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (out != nullptr) std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}

void free_call(AsyncCall* call) {
  if (call == nullptr) return;
  std::free(call->result);
  std::free(call->error);
  delete call;
}

// Runs on the JavaScript thread, or with a null env while the environment's
// thread-safe function is torn down with this call still queued.
void ck_settle(napi_env env, napi_value /*js_callback*/, void* /*context*/, void* data) {
  auto* call = static_cast<AsyncCall*>(data);
  if (call == nullptr) return;
  if (env != nullptr) {
    if (call->ok) {
      napi_value text = nullptr;
      if (napi_create_string_utf8(env, call->result != nullptr ? call->result : "null", NAPI_AUTO_LENGTH,
                                  &text) == napi_ok) {
        napi_resolve_deferred(env, call->deferred, text);
      }
    } else {
      napi_value message = nullptr;
      napi_value error = nullptr;
      if (napi_create_string_utf8(env, call->error != nullptr ? call->error : kMsgCloudError, NAPI_AUTO_LENGTH,
                                  &message) == napi_ok &&
          napi_create_error(env, nullptr, message, &error) == napi_ok) {
        napi_reject_deferred(env, call->deferred, error);
      }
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

  void resolve(const std::string& text) { settle(true, text); }
  void reject(const std::string& text) { settle(false, text); }

 private:
  void settle(bool ok, const std::string& text) noexcept {
    AsyncCall* call;
    {
      std::lock_guard lock(mu_);
      call = call_;
      call_ = nullptr;
    }
    if (call == nullptr) return;
    call->ok = ok;
    try {
      if (ok) {
        call->result = copy_text(text);
      } else {
        call->error = copy_text(text);
      }
    } catch (...) {
    }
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
  if (napi_get_value_string_utf8(env, argv[i], buffer.data(), buffer.size(), &copied) != napi_ok)
    return std::nullopt;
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
    napi_value message = nullptr;
    napi_value error = nullptr;
    napi_create_string_utf8(env, kMsgNoTsfn, NAPI_AUTO_LENGTH, &message);
    napi_create_error(env, nullptr, message, &error);
    napi_reject_deferred(env, call->deferred, error);
    delete call;
    return begun;
  }
  try {
    begun.call = std::make_shared<PendingCall>(call);
  } catch (...) {
    call->ok = false;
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

struct FetchState {
  CallPtr call;
  nlohmann::json records = nlohmann::json::array();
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
      state->records.push_back({{"recordName", record.record_id.record_name},
                                {"modTime", to_millis(date.value_or(0.0))},
                                {"data", text != nullptr ? *text : std::string()}});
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
        state->call->resolve(to_json(state->records));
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
  if (napi_create_string_utf8(env, kContainerIdentifier, NAPI_AUTO_LENGTH, &value) != napi_ok)
    return undefined_value(env);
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
