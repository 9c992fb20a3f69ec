// The record store that cirrusbox talks to, shaped after CloudKit: a container
// with an account status and a private database that runs query operations
// (paged through cursors) and modify-records operations (with a save policy).
// Operations complete on the database's own thread, never on the caller's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace cirrusbox {

// Error codes of the CloudKit error domain that the add-on looks at.
namespace ck_error {
inline constexpr long internal_error = 1;
inline constexpr long partial_failure = 2;
inline constexpr long network_unavailable = 3;
inline constexpr long not_authenticated = 9;
inline constexpr long unknown_item = 11;
inline constexpr long invalid_arguments = 12;
inline constexpr long server_record_changed = 14;
}  // namespace ck_error

inline constexpr const char* kCloudErrorDomain = "CKErrorDomain";

// Seconds since 1970-01-01 UTC, as a date object of the platform holds them.
using Seconds = double;

// Raised by the database's objects where the platform raises an exception
// (reading a value, reading an error's user information).
class CloudException : public std::exception {
public:
    explicit CloudException(std::optional<std::string> reason) : reason_(std::move(reason)) {}
    const std::optional<std::string>& reason() const noexcept { return reason_; }
    const char* what() const noexcept override { return reason_ ? reason_->c_str() : "CloudKit exception"; }

private:
    std::optional<std::string> reason_;
};

// A stored value that cannot be handed out: reading it raises with `reason`.
struct UnreadableValue {
    std::optional<std::string> reason;
};

using FieldValue = std::variant<std::string, std::int64_t, double, UnreadableValue>;

struct RecordId {
    std::string record_name;
    bool operator==(const RecordId&) const = default;
};

struct CloudRecord {
    std::string record_type;
    RecordId record_id;
    std::vector<std::pair<std::string, FieldValue>> fields;
    std::optional<Seconds> creation_date;
    std::optional<Seconds> modification_date;
    std::optional<std::string> change_tag;  // set by the server
    // The platform's own record this one was read from, if any: saving it
    // again keeps whatever the fields above cannot express.
    std::shared_ptr<const void> native;

    // The value stored under `key`, or null. Raises CloudException for an
    // unreadable value.
    const FieldValue* object_for_key(const std::string& key) const;
    void set_object(const std::string& key, FieldValue value);
};

using RecordPtr = std::shared_ptr<CloudRecord>;

struct CloudError;
using ErrorPtr = std::shared_ptr<const CloudError>;

struct CloudError {
    std::string domain = kCloudErrorDomain;
    long code = 0;
    std::optional<std::string> description;                     // localised description, if any
    RecordPtr server_record;                                    // user information: the server's record on a conflict
    std::vector<std::pair<RecordId, ErrorPtr>> partial_errors;  // user information: errors by item
    // Set when reading this error's description or user information raises.
    std::optional<UnreadableValue> raises;

    std::optional<std::string> localized_description() const;  // may raise
    RecordPtr server_record_value() const;                     // may raise
    ErrorPtr first_partial_error() const;                      // may raise; null when none
};

// Opaque position of the next page of a query.
struct QueryCursor {
    virtual ~QueryCursor() = default;
};
using CursorPtr = std::shared_ptr<const QueryCursor>;

struct Query {
    std::string record_type;  // the predicate is always true
};

struct QueryOperation {
    std::optional<Query> query;  // the first page
    CursorPtr cursor;            // a following page
    std::optional<long> results_limit;
    std::optional<int> quality_of_service;
    std::function<void(const CloudRecord&)> record_fetched;
    std::function<void(CursorPtr, ErrorPtr)> query_completion;
};

enum class SavePolicy : int {
    if_server_record_unchanged = 0,
    changed_keys = 1,
    all_keys = 2,
};

inline constexpr int kQualityOfServiceUserInitiated = 25;

struct ModifyRecordsOperation {
    std::vector<RecordPtr> records_to_save;
    std::vector<RecordId> record_ids_to_delete;
    SavePolicy save_policy = SavePolicy::if_server_record_unchanged;
    std::optional<int> quality_of_service;
    std::function<void(std::vector<RecordPtr> saved, std::vector<RecordId> deleted, ErrorPtr error)> modify_completion;
};

class CloudDatabase {
public:
    virtual ~CloudDatabase() = default;
    virtual void add_operation(QueryOperation operation) = 0;
    virtual void add_operation(ModifyRecordsOperation operation) = 0;
};

class CloudContainer {
public:
    virtual ~CloudContainer() = default;
    virtual const std::string& identifier() const = 0;
    // Status values: 0 could not determine, 1 available, 2 restricted,
    // 3 no account, 4 temporarily unavailable.
    virtual void account_status(std::function<void(long status, ErrorPtr error)> completion) = 0;
    virtual CloudDatabase& private_cloud_database() = 0;
};

// The process-wide container with this identifier; it lives until the
// process ends.
CloudContainer& container_with_identifier(const std::string& identifier);

}  // namespace cirrusbox
