// The CloudKit back-end (macOS): the container's private database through
// CKQueryOperation and CKModifyRecordsOperation. Built with ARC.
#import <CloudKit/CloudKit.h>
#import <Foundation/Foundation.h>

#include <map>
#include <mutex>

#include "cloud_database.h"

namespace cirrusbox {
namespace {

NSString* ns_string(const std::string& text) {
    NSString* out = [[NSString alloc] initWithBytes:text.data() length:text.size() encoding:NSUTF8StringEncoding];
    return out != nil ? out : @"";
}

std::string std_string(NSString* text) {
    if (text == nil) return std::string();
    NSData* bytes = [text dataUsingEncoding:NSUTF8StringEncoding];
    return std::string(static_cast<const char*>(bytes.bytes), bytes.length);
}

std::optional<std::string> exception_reason(NSException* exception) {
    if (exception.reason == nil) return std::nullopt;
    return std_string(exception.reason);
}

std::shared_ptr<const void> retain_native(CKRecord* record) {
    return std::shared_ptr<const void>((__bridge_retained const void*)record, [](const void* p) { CFRelease(p); });
}

FieldValue field_from(id value) {
    if ([value isKindOfClass:[NSString class]]) return std_string(value);
    NSNumber* number = value;
    const char* type = number.objCType;
    if (type != nullptr && (type[0] == 'd' || type[0] == 'f')) return number.doubleValue;
    return static_cast<std::int64_t>(number.longLongValue);
}

CloudRecord from_ck(CKRecord* record) {
    CloudRecord out;
    out.record_type = std_string(record.recordType);
    out.record_id.record_name = std_string(record.recordID.recordName);
    for (NSString* key in record.allKeys) {
        @try {
            id value = record[key];
            if ([value isKindOfClass:[NSString class]] || [value isKindOfClass:[NSNumber class]])
                out.fields.emplace_back(std_string(key), field_from(value));
        } @catch (NSException* exception) {
            out.fields.emplace_back(std_string(key), UnreadableValue{exception_reason(exception)});
        }
    }
    if (record.creationDate != nil) out.creation_date = record.creationDate.timeIntervalSince1970;
    if (record.modificationDate != nil) out.modification_date = record.modificationDate.timeIntervalSince1970;
    if (record.recordChangeTag != nil) out.change_tag = std_string(record.recordChangeTag);
    out.native = retain_native(record);
    return out;
}

CKRecord* to_ck(const CloudRecord& record) {
    CKRecord* out;
    if (record.native) {
        out = [(__bridge CKRecord*)record.native.get() copy];
    } else {
        CKRecordID* record_id = [[CKRecordID alloc] initWithRecordName:ns_string(record.record_id.record_name)];
        out = [[CKRecord alloc] initWithRecordType:ns_string(record.record_type) recordID:record_id];
    }
    for (const auto& [key, value] : record.fields) {
        if (const auto* text = std::get_if<std::string>(&value)) {
            out[ns_string(key)] = ns_string(*text);
        } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
            out[ns_string(key)] = @(*integer);
        } else if (const auto* real = std::get_if<double>(&value)) {
            out[ns_string(key)] = @(*real);
        }
    }
    return out;
}

ErrorPtr from_ns(NSError* error) {
    if (error == nil) return nullptr;
    auto out = std::make_shared<CloudError>();
    @try {
        out->domain = std_string(error.domain);
        out->code = static_cast<long>(error.code);
        if (NSString* description = error.localizedDescription) out->description = std_string(description);
        id server = error.userInfo[CKRecordChangedErrorServerRecordKey];
        if ([server isKindOfClass:[CKRecord class]])
            out->server_record = std::make_shared<CloudRecord>(from_ck(server));
        NSDictionary* partial = error.userInfo[CKPartialErrorsByItemIDKey];
        if ([partial isKindOfClass:[NSDictionary class]]) {
            [partial enumerateKeysAndObjectsUsingBlock:^(id key, id value, BOOL*) {
              RecordId id_of_item;
              if ([key isKindOfClass:[CKRecordID class]])
                  id_of_item.record_name = std_string(((CKRecordID*)key).recordName);
              if ([value isKindOfClass:[NSError class]]) out->partial_errors.emplace_back(id_of_item, from_ns(value));
            }];
        }
    } @catch (NSException* exception) {
        out->raises = UnreadableValue{exception_reason(exception)};
    }
    return out;
}

struct NativeCursor final : QueryCursor {
    explicit NativeCursor(CKQueryCursor* c) : cursor(c) {}
    CKQueryCursor* cursor;
};

class CloudKitContainer final : public CloudContainer, public CloudDatabase {
public:
    explicit CloudKitContainer(const std::string& identifier)
        : identifier_(identifier),
          container_([CKContainer containerWithIdentifier:ns_string(identifier)]),
          database_(container_.privateCloudDatabase) {}

    const std::string& identifier() const override { return identifier_; }

    void account_status(std::function<void(long, ErrorPtr)> completion) override {
        auto handler = std::make_shared<std::function<void(long, ErrorPtr)>>(std::move(completion));
        [container_ accountStatusWithCompletionHandler:^(CKAccountStatus status, NSError* error) {
          (*handler)(static_cast<long>(status), from_ns(error));
        }];
    }

    CloudDatabase& private_cloud_database() override { return *this; }

    void add_operation(QueryOperation op) override {
        CKQueryOperation* operation;
        if (const auto* cursor = dynamic_cast<const NativeCursor*>(op.cursor.get())) {
            operation = [[CKQueryOperation alloc] initWithCursor:cursor->cursor];
        } else {
            std::string type = op.query ? op.query->record_type : std::string();
            CKQuery* query = [[CKQuery alloc] initWithRecordType:ns_string(type)
                                                       predicate:[NSPredicate predicateWithValue:YES]];
            operation = [[CKQueryOperation alloc] initWithQuery:query];
        }
        if (op.results_limit) operation.resultsLimit = static_cast<NSUInteger>(*op.results_limit);
        if (op.quality_of_service) operation.qualityOfService = static_cast<NSQualityOfService>(*op.quality_of_service);
        auto shared = std::make_shared<QueryOperation>(std::move(op));
        operation.recordFetchedBlock = ^(CKRecord* record) {
          if (shared->record_fetched) shared->record_fetched(from_ck(record));
        };
        operation.queryCompletionBlock = ^(CKQueryCursor* cursor, NSError* error) {
          CursorPtr next = cursor != nil ? std::make_shared<NativeCursor>(cursor) : nullptr;
          if (shared->query_completion) shared->query_completion(next, from_ns(error));
        };
        [database_ addOperation:operation];
    }

    void add_operation(ModifyRecordsOperation op) override {
        NSMutableArray<CKRecord*>* to_save = [NSMutableArray array];
        for (const auto& record : op.records_to_save)
            if (record) [to_save addObject:to_ck(*record)];
        NSMutableArray<CKRecordID*>* to_delete = [NSMutableArray array];
        for (const auto& id_to_delete : op.record_ids_to_delete)
            [to_delete addObject:[[CKRecordID alloc] initWithRecordName:ns_string(id_to_delete.record_name)]];
        CKModifyRecordsOperation* operation = [[CKModifyRecordsOperation alloc] initWithRecordsToSave:to_save
                                                                                    recordIDsToDelete:to_delete];
        operation.savePolicy = static_cast<CKRecordSavePolicy>(op.save_policy);
        if (op.quality_of_service) operation.qualityOfService = static_cast<NSQualityOfService>(*op.quality_of_service);
        auto shared = std::make_shared<ModifyRecordsOperation>(std::move(op));
        operation.modifyRecordsCompletionBlock =
            ^(NSArray<CKRecord*>* saved, NSArray<CKRecordID*>* deleted, NSError* error) {
              std::vector<RecordPtr> saved_records;
              for (CKRecord* record in saved) saved_records.push_back(std::make_shared<CloudRecord>(from_ck(record)));
              std::vector<RecordId> deleted_ids;
              for (CKRecordID* record_id in deleted) deleted_ids.push_back(RecordId{std_string(record_id.recordName)});
              if (shared->modify_completion)
                  shared->modify_completion(std::move(saved_records), std::move(deleted_ids), from_ns(error));
            };
        [database_ addOperation:operation];
    }

private:
    const std::string identifier_;
    CKContainer* container_;
    CKDatabase* database_;
};

}  // namespace

CloudContainer& container_with_identifier(const std::string& identifier) {
    // Containers are never destroyed: completions may run after the last
    // JavaScript environment has gone.
    static std::mutex mu;
    static auto* containers = new std::map<std::string, CloudKitContainer*>();
    std::lock_guard lock(mu);
    auto it = containers->find(identifier);
    if (it == containers->end()) it = containers->emplace(identifier, new CloudKitContainer(identifier)).first;
    return *it->second;
}

}  // namespace cirrusbox
