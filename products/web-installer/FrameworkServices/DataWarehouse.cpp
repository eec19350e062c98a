/*
 * Answers the data store interface without keeping any data. The component's queries, suspend and
 * shutdown return fixed answers or do nothing, while the remaining calls end in
 * throwNotImplemented, so a caller has to be ready for an exception from them.
 */
#include "products/web-installer/FrameworkServices/DataWarehouse.h"

#include "products/web-installer/FrameworkServices/NotImplemented.h"

namespace webinstaller {

bool DataWarehouse::initialize() { throwNotImplemented(); }

void DataWarehouse::start() { throwNotImplemented(); }

// The completion is not called; callers must go by the returned value.
bool DataWarehouse::shutdown(const std::function<void()>&) { return true; }

bool DataWarehouse::isInitialized() const { return true; }

void DataWarehouse::suspend() {}

std::string_view DataWarehouse::getComponentName() const { return kComponentName; }

void DataWarehouse::resume() { throwNotImplemented(); }

void DataWarehouse::storeTelemetryRecord(const std::string&, const std::string&,
                                         const std::shared_ptr<model::TelemetryEventContext>&,
                                         const std::shared_ptr<DatabaseWrapper::IDBBatchUpdate>&) {
    throwNotImplemented();
}

void DataWarehouse::removeTelemetryRecords(const std::vector<RecordKey>&,
                                           const std::shared_ptr<DatabaseWrapper::IDBBatchUpdate>&) {
    throwNotImplemented();
}

void DataWarehouse::loadTelemetryRecords(
    const std::function<void(const std::vector<model::TelemetryEventContextWithKey>&)>&, const std::string&) {
    throwNotImplemented();
}

// The operations are neither run nor altered, and the completion gets no call, since the exception
// takes its place.
void DataWarehouse::executeBatch(const std::string&, std::vector<PersistOperation>&, const std::function<void(bool)>&) {
    throwNotImplemented();
}

}  // namespace webinstaller
