/*
 * Keeps one container's records in memory and runs each account-status, query and modify-records
 * request as a task on a single worker thread, so completions arrive off the caller's thread and
 * in the order they were posted. Two locks split the work: queue_mu_ guards the task queue, the
 * hold flag and the running flag, while state_mu_ guards records, sequences, tags, injected errors
 * and the operation log. Each task holds state_mu_ only while it reads or changes the store and
 * builds its results, then calls the handlers after releasing it, so a handler can post further
 * operations. Control methods let a caller seed records, set the page size and account status,
 * queue errors per operation kind, pause the queue and read the log.
 */
#include "memory_database.h"

#include <algorithm>
#include <chrono>

namespace cirrusbox {

namespace {

// Position of the next query page: the record type and the insertion sequence of the last record
// delivered, so the next page starts strictly after it.
struct MemoryCursor final : QueryCursor {
    std::string record_type;
    std::uint64_t after_sequence = 0;
};

// Wall-clock time as fractional seconds since the epoch, the unit of the records' dates.
Seconds now_seconds() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

MemoryCloud::MemoryCloud(std::string identifier) : identifier_(std::move(identifier)) {}

// Description for built errors; a code outside the list gets a generic text with the number, e.g.
// code 7 gives "CloudKit error 7".
std::string MemoryCloud::default_description(long code) {
    switch (code) {
        case ck_error::internal_error: return "Internal error";
        case ck_error::partial_failure: return "Failed to modify some records";
        case ck_error::network_unavailable: return "Network unavailable";
        case ck_error::not_authenticated: return "Not authenticated";
        case ck_error::unknown_item: return "Record not found";
        case ck_error::invalid_arguments: return "Invalid arguments";
        case ck_error::server_record_changed: return "Server record changed";
        default: return "CloudKit error " + std::to_string(code);
    }
}

// Starts the worker lazily on the first post, under queue_mu_, so two first posts cannot both
// start one; the task is queued before the notify so the worker's wait predicate sees it.
void MemoryCloud::post(std::function<void()> task) {
    std::lock_guard lock(queue_mu_);
    if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
    tasks_.push_back(std::move(task));
    queue_cv_.notify_all();
}

// Worker loop that never returns: it waits while the queue is held or empty, marks a task running
// so pending() still counts it after it left the queue, and runs it without queue_mu_ so it can
// post more work.
void MemoryCloud::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(queue_mu_);
            queue_cv_.wait(lock, [this] { return !held_ && !tasks_.empty(); });
            task = std::move(tasks_.front());
            tasks_.pop_front();
            running_task_ = true;
        }
        try {
            task();
        } catch (...) {
            // A completion handler that lets an exception escape must not take the
            // database thread down with it.
        }
        task = nullptr;  // handlers are released on this thread, before the next task
        std::lock_guard lock(queue_mu_);
        // Cleared only after the task object is destroyed, so a caller that sees pending() at zero
        // knows the last task's captures are already released.
        running_task_ = false;
        queue_cv_.notify_all();
    }
}

// Pops the next entry queued for this kind; caller holds state_mu_. An entry that is an empty
// optional still uses up one operation but lets it run normally, so a queue of {none, error} fails
// only the second call.
std::optional<MemoryCloud::ErrorSpec> MemoryCloud::take_injected(OperationKind kind) {
    auto it = injected_.find(kind);
    if (it == injected_.end() || it->second.empty()) return std::nullopt;
    auto spec = std::move(it->second.front());
    it->second.pop_front();
    return spec;
}

// Tags come from an increasing counter, so each save gives the record a tag that no earlier save
// produced.
std::string MemoryCloud::next_tag() { return "tag-" + std::to_string(next_tag_++); }

// Copy of the stored record by name; when none is stored, a copy of the record being saved with
// change tag "tag-server", so a conflict can still carry a server record. Null when neither
// exists.
RecordPtr MemoryCloud::server_copy(const std::string& name, const CloudRecord* fallback) const {
    auto it = records_.find(name);
    if (it != records_.end()) return std::make_shared<CloudRecord>(it->second.record);
    if (fallback == nullptr) return nullptr;
    auto record = std::make_shared<CloudRecord>(*fallback);
    record->change_tag = "tag-server";
    return record;
}

// The record a spec refers to is the first one saved, else the first ID deleted, else the empty
// name; partial items without a name use it too. Items become partial_errors in the spec's order.
ErrorPtr MemoryCloud::build_error(const ErrorSpec& spec, const std::vector<RecordPtr>& saving,
                                  const std::vector<RecordId>& deleting) const {
    const CloudRecord* first_saved = saving.empty() ? nullptr : saving.front().get();
    std::string first_name = first_saved != nullptr ? first_saved->record_id.record_name
                             : !deleting.empty()    ? deleting.front().record_name
                                                    : std::string();
    auto error = std::make_shared<CloudError>();
    error->code = spec.code;
    error->description = spec.description;
    error->raises = spec.raises;
    if (spec.server_record) error->server_record = server_copy(first_name, first_saved);
    for (const auto& item : spec.partial) {
        auto item_error = std::make_shared<CloudError>();
        item_error->code = item.code;
        item_error->description = item.description;
        std::string name = item.record_name.empty() ? first_name : item.record_name;
        if (item.server_record) item_error->server_record = server_copy(name, first_saved);
        error->partial_errors.emplace_back(RecordId{name}, std::move(item_error));
    }
    return error;
}

void MemoryCloud::account_status(std::function<void(long, ErrorPtr)> completion) {
    post([this, completion = std::move(completion)] {
        long status;
        ErrorPtr error;
        {
            std::lock_guard lock(state_mu_);
            log_.push_back({OperationKind::account_status});
            status = account_status_;
            // An injected error replaces the status with 0 and is passed along with it; the
            // completion runs after state_mu_ is released.
            if (auto spec = take_injected(OperationKind::account_status)) {
                error = build_error(*spec, {}, {});
                status = 0;
            }
        }
        if (completion) completion(status, error);
    });
}

// Shared so the posted task refers to one operation; its handlers are destroyed with the task on
// the worker thread.
void MemoryCloud::add_operation(QueryOperation operation) {
    auto shared = std::make_shared<QueryOperation>(std::move(operation));
    post([this, shared] { run_query(*shared); });
}

void MemoryCloud::add_operation(ModifyRecordsOperation operation) {
    auto shared = std::make_shared<ModifyRecordsOperation>(std::move(operation));
    post([this, shared] { run_modify(*shared); });
}

// Builds one page under state_mu_, then, outside the lock, calls record_fetched for each record in
// sequence order and finally query_completion, which gets a cursor only when more matches remain
// and never together with an error.
void MemoryCloud::run_query(QueryOperation& operation) {
    std::vector<CloudRecord> page;
    std::shared_ptr<MemoryCursor> next;
    ErrorPtr error;
    {
        std::lock_guard lock(state_mu_);
        LoggedOperation entry{OperationKind::query};
        entry.from_cursor = operation.cursor != nullptr;
        entry.results_limit = operation.results_limit;
        entry.quality_of_service = operation.quality_of_service;

        std::string type;
        std::uint64_t after = 0;
        // A cursor takes precedence over a query; a cursor of another class leaves the type empty,
        // which the check below reports as invalid arguments unless a query is also set.
        if (operation.cursor) {
            const auto* cursor = dynamic_cast<const MemoryCursor*>(operation.cursor.get());
            if (cursor != nullptr) {
                type = cursor->record_type;
                after = cursor->after_sequence;
            }
        } else if (operation.query) {
            type = operation.query->record_type;
        }
        entry.record_type = type;
        log_.push_back(entry);

        // An injected error wins over everything, even over a missing query and cursor.
        if (auto spec = take_injected(OperationKind::query)) {
            error = build_error(*spec, {}, {});
        } else if (!operation.query && (operation.cursor == nullptr || type.empty())) {
            error =
                build_error({ck_error::invalid_arguments, default_description(ck_error::invalid_arguments)}, {}, {});
        } else {
            std::vector<const Stored*> matching;
            for (const auto& [name, stored] : records_) {
                if (stored.record.record_type == type && stored.sequence > after) matching.push_back(&stored);
            }
            std::sort(matching.begin(), matching.end(),
                      [](const Stored* a, const Stored* b) { return a->sequence < b->sequence; });
            // Page length is page_size_, lowered but never raised by a positive results_limit.
            // E.g. page size 100, limit 2, five matches with sequences 3, 4, 7, 8, 9: the page
            // holds 3 and 4 and the cursor resumes after 4; with exactly two matches no cursor is
            // made.
            std::size_t limit = page_size_;
            if (operation.results_limit && *operation.results_limit > 0)
                limit = std::min(limit, static_cast<std::size_t>(*operation.results_limit));
            for (std::size_t i = 0; i < matching.size() && i < limit; ++i) page.push_back(matching[i]->record);
            if (matching.size() > limit) {
                next = std::make_shared<MemoryCursor>();
                next->record_type = type;
                next->after_sequence = matching[limit - 1]->sequence;
            }
        }
    }
    if (!error && operation.record_fetched) {
        for (const auto& record : page) operation.record_fetched(record);
    }
    if (operation.query_completion) operation.query_completion(error ? nullptr : next, error);
}

// Applies saves, then deletes, under state_mu_, gathering item failures into one partial_failure
// error while the records that succeeded stay changed. The completion gets copies of the saved
// records and the deleted IDs after the lock is released.
void MemoryCloud::run_modify(ModifyRecordsOperation& operation) {
    std::vector<RecordPtr> saved;
    std::vector<RecordId> deleted;
    ErrorPtr error;
    {
        std::lock_guard lock(state_mu_);
        LoggedOperation entry{OperationKind::modify};
        entry.quality_of_service = operation.quality_of_service;
        entry.save_policy = static_cast<int>(operation.save_policy);
        for (const auto& record : operation.records_to_save)
            if (record) entry.saved_names.push_back(record->record_id.record_name);
        for (const auto& id : operation.record_ids_to_delete) entry.deleted_names.push_back(id.record_name);
        log_.push_back(entry);

        // An injected error fails the whole operation before anything is stored or deleted.
        if (auto spec = take_injected(OperationKind::modify)) {
            error = build_error(*spec, operation.records_to_save, operation.record_ids_to_delete);
        } else {
            std::vector<std::pair<RecordId, ErrorPtr>> failures;
            for (const auto& record : operation.records_to_save) {
                if (!record) continue;
                const std::string& name = record->record_id.record_name;
                auto it = records_.find(name);
                // Only if_server_record_unchanged compares change tags: saving over an existing
                // record must carry the stored tag, e.g. a record with no tag against a stored
                // "tag-3" conflicts, and its item carries the stored record. The other policies
                // overwrite.
                if (it != records_.end() && operation.save_policy == SavePolicy::if_server_record_unchanged &&
                    record->change_tag != it->second.record.change_tag) {
                    auto item = std::make_shared<CloudError>();
                    item->code = ck_error::server_record_changed;
                    item->description = default_description(item->code);
                    item->server_record = std::make_shared<CloudRecord>(it->second.record);
                    failures.emplace_back(record->record_id, std::move(item));
                    continue;
                }
                Seconds now = now_seconds();
                // all_keys replaces every field with those sent, keeping only the original
                // creation date; changed_keys merges the sent fields into the stored record, so
                // stored fields that were not sent survive.
                CloudRecord stored = *record;
                if (it != records_.end()) {
                    stored.creation_date = it->second.record.creation_date;
                    if (operation.save_policy == SavePolicy::changed_keys) {
                        CloudRecord merged = it->second.record;
                        for (const auto& [key, value] : record->fields) merged.set_object(key, value);
                        merged.record_type = record->record_type;
                        stored = std::move(merged);
                    }
                } else {
                    stored.creation_date = now;
                }
                // Each save stamps the modification date and a fresh tag; an existing record keeps
                // its sequence and so its place in query order.
                stored.modification_date = now;
                stored.change_tag = next_tag();
                if (it != records_.end()) {
                    it->second.record = stored;
                } else {
                    records_.emplace(name, Stored{stored, next_sequence_++});
                }
                saved.push_back(std::make_shared<CloudRecord>(std::move(stored)));
            }
            // Deleting a name that is not stored adds an unknown_item failure; deletes never look
            // at change tags.
            for (const auto& id : operation.record_ids_to_delete) {
                if (records_.erase(id.record_name) == 0) {
                    auto item = std::make_shared<CloudError>();
                    item->code = ck_error::unknown_item;
                    item->description = default_description(item->code);
                    failures.emplace_back(id, std::move(item));
                    continue;
                }
                deleted.push_back(id);
            }
            // Item failures keep their order: conflicting saves first, then missing deletes.
            if (!failures.empty()) {
                auto top = std::make_shared<CloudError>();
                top->code = ck_error::partial_failure;
                top->description = default_description(top->code);
                top->partial_errors = std::move(failures);
                error = std::move(top);
            }
        }
    }
    if (operation.modify_completion) operation.modify_completion(std::move(saved), std::move(deleted), error);
}

// Back to defaults: empty store, sequence 1, status 1 (available), page size 100, no injected
// errors, empty log. The tag counter and the task queue are left as they are.
void MemoryCloud::reset() {
    std::lock_guard lock(state_mu_);
    records_.clear();
    next_sequence_ = 1;
    account_status_ = 1;
    page_size_ = 100;
    injected_.clear();
    log_.clear();
}

void MemoryCloud::set_account_status(long status) {
    std::lock_guard lock(state_mu_);
    account_status_ = status;
}

// A size of 0 becomes 1, so every page holds at least one record and paging always advances.
void MemoryCloud::set_page_size(std::size_t size) {
    std::lock_guard lock(state_mu_);
    page_size_ = std::max<std::size_t>(size, 1);
}

// Seeds a record directly, with no dates set and no conflict check; a given change tag is kept,
// otherwise a fresh one is assigned. Replacing a name keeps its sequence, while a new name goes to
// the end of query order.
void MemoryCloud::put_record(CloudRecord record) {
    std::lock_guard lock(state_mu_);
    if (!record.change_tag) record.change_tag = next_tag();
    std::string name = record.record_id.record_name;
    auto it = records_.find(name);
    if (it != records_.end()) {
        it->second.record = std::move(record);
    } else {
        records_.emplace(name, Stored{std::move(record), next_sequence_++});
    }
}

// A copy taken under the lock, so the caller never sees a record while the worker changes it.
std::optional<CloudRecord> MemoryCloud::stored_record(const std::string& name) const {
    std::lock_guard lock(state_mu_);
    auto it = records_.find(name);
    if (it == records_.end()) return std::nullopt;
    return it->second.record;
}

// Appends to the kind's queue, so calls add up; each entry is used by exactly one operation of
// that kind.
void MemoryCloud::inject_errors(OperationKind kind, std::vector<std::optional<ErrorSpec>> errors) {
    std::lock_guard lock(state_mu_);
    auto& queue = injected_[kind];
    for (auto& error : errors) queue.push_back(std::move(error));
}

std::vector<MemoryCloud::LoggedOperation> MemoryCloud::operation_log() const {
    std::lock_guard lock(state_mu_);
    return log_;
}

// While held, the worker finishes its current task but starts no new one, and posts still queue;
// release wakes it to drain the queue in order.
void MemoryCloud::hold() {
    std::lock_guard lock(queue_mu_);
    held_ = true;
}

void MemoryCloud::release() {
    std::lock_guard lock(queue_mu_);
    held_ = false;
    queue_cv_.notify_all();
}

// Queued tasks plus the running one, which counts until its captures are released.
std::size_t MemoryCloud::pending() const {
    std::lock_guard lock(queue_mu_);
    return tasks_.size() + (running_task_ ? 1 : 0);
}

MemoryCloud& memory_cloud() {
    // Never destroyed: completions may still run on the database thread while
    // the process exits.
    static MemoryCloud* cloud = new MemoryCloud("iCloud.com.tamberlox.varnix");
    return *cloud;
}

// Every identifier maps to the one memory cloud; the argument is ignored.
CloudContainer& container_with_identifier(const std::string&) { return memory_cloud(); }

}  // namespace cirrusbox
