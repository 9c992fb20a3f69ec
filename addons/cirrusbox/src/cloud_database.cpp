/*
 * Implements the record and error accessors declared in the header. Each read that the platform
 * could raise on throws CloudException with the stored reason instead of returning a value.
 */
#include "cloud_database.h"

namespace cirrusbox {

// A linear scan, so the first pair with a matching name wins. A matching UnreadableValue throws
// rather than being handed out.
const FieldValue* CloudRecord::object_for_key(const std::string& key) const {
    for (const auto& [name, value] : fields) {
        if (name != key) continue;
        if (const auto* unreadable = std::get_if<UnreadableValue>(&value)) throw CloudException(unreadable->reason);
        return &value;
    }
    return nullptr;
}

void CloudRecord::set_object(const std::string& key, FieldValue value) {
    for (auto& [name, stored] : fields) {
        if (name == key) {
            stored = std::move(value);
            return;
        }
    }
    fields.emplace_back(key, std::move(value));
}

std::optional<std::string> CloudError::localized_description() const {
    if (raises) throw CloudException(raises->reason);
    return description;
}

RecordPtr CloudError::server_record_value() const {
    if (raises) throw CloudException(raises->reason);
    return server_record;
}

ErrorPtr CloudError::first_partial_error() const {
    if (raises) throw CloudException(raises->reason);
    return partial_errors.empty() ? nullptr : partial_errors.front().second;
}

}  // namespace cirrusbox
