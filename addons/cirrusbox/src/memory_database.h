// In-memory stand-in for the iCloud container: one process-wide record store
// served by one worker thread, which runs every operation and calls every
// completion handler.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud_database.h"

namespace cirrusbox {

class MemoryCloud final : public CloudContainer, public CloudDatabase {
public:
    enum class OperationKind { account_status, query, modify };

    struct LoggedOperation {
        OperationKind kind;
        std::string record_type;  // query: first page only
        bool from_cursor = false;
        std::optional<long> results_limit;
        std::optional<int> quality_of_service;
        std::optional<int> save_policy;
        std::vector<std::string> saved_names;
        std::vector<std::string> deleted_names;
    };

    // How a failure put in place by `inject_errors` is built.
    struct ErrorSpec {
        long code = 0;
        std::optional<std::string> description;  // nullopt: none
        bool server_record = false;              // attach the server's record
        std::optional<UnreadableValue> raises;
        struct Item {
            std::string record_name;  // empty: the operation's first record
            long code = 0;
            std::optional<std::string> description;
            bool server_record = false;
        };
        std::vector<Item> partial;
    };

    explicit MemoryCloud(std::string identifier);

    // CloudContainer
    const std::string& identifier() const override { return identifier_; }
    void account_status(std::function<void(long, ErrorPtr)> completion) override;
    CloudDatabase& private_cloud_database() override { return *this; }

    // CloudDatabase
    void add_operation(QueryOperation operation) override;
    void add_operation(ModifyRecordsOperation operation) override;

    // Control of the stand-in (tests).
    void reset();
    void set_account_status(long status);
    void set_page_size(std::size_t size);
    void put_record(CloudRecord record);
    std::optional<CloudRecord> stored_record(const std::string& name) const;
    // Each entry applies to one later operation of that kind, in order; an
    // empty entry lets that operation run normally.
    void inject_errors(OperationKind kind, std::vector<std::optional<ErrorSpec>> errors);
    std::vector<LoggedOperation> operation_log() const;
    void hold();     // operations queue up without running
    void release();  // run them again
    std::size_t pending() const;

    static std::string default_description(long code);

private:
    struct Stored {
        CloudRecord record;
        std::uint64_t sequence = 0;
    };

    void post(std::function<void()> task);
    void run();
    std::optional<ErrorSpec> take_injected(OperationKind kind);
    ErrorPtr build_error(const ErrorSpec& spec, const std::vector<RecordPtr>& saving,
                         const std::vector<RecordId>& deleting) const;
    RecordPtr server_copy(const std::string& name, const CloudRecord* fallback) const;
    std::string next_tag();

    void run_query(QueryOperation& operation);
    void run_modify(ModifyRecordsOperation& operation);

    const std::string identifier_;

    mutable std::mutex queue_mu_;
    std::condition_variable queue_cv_;
    std::deque<std::function<void()>> tasks_;
    bool held_ = false;
    bool running_task_ = false;
    std::thread worker_;

    mutable std::mutex state_mu_;
    std::map<std::string, Stored> records_;
    std::uint64_t next_sequence_ = 1;
    std::uint64_t next_tag_ = 1;
    long account_status_ = 1;
    std::size_t page_size_ = 100;
    std::map<OperationKind, std::deque<std::optional<ErrorSpec>>> injected_;
    std::vector<LoggedOperation> log_;
};

// The process-wide stand-in behind container_with_identifier.
MemoryCloud& memory_cloud();

}  // namespace cirrusbox
