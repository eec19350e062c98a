#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Core/IDataWarehouse.h"

namespace webinstaller {

// The installer's data store: it has none. Every data operation, and setting the component
// up or starting or resuming it, throws std::logic_error with "The method or operation is
// not implemented."; shutting it down and asking whether it is initialised answer true.
// Holds no state; any thread.
class DataWarehouse : public IDataWarehouse {
public:
    static constexpr std::string_view kComponentName = "DataWarehouse";

    bool initialize() override;
    void start() override;
    bool shutdown(const std::function<void()>& completion) override;
    bool isInitialized() const override;
    void suspend() override;
    std::string_view getComponentName() const override;
    void resume() override;

    void storeTelemetryRecord(const std::string& recordName, const std::string& recordId,
                              const std::shared_ptr<model::TelemetryEventContext>& context,
                              const std::shared_ptr<DatabaseWrapper::IDBBatchUpdate>& batch) override;
    void removeTelemetryRecords(const std::vector<RecordKey>& keys,
                                const std::shared_ptr<DatabaseWrapper::IDBBatchUpdate>& batch) override;
    void loadTelemetryRecords(
        const std::function<void(const std::vector<model::TelemetryEventContextWithKey>&)>& loader,
        const std::string& clientVersion) override;
    void executeBatch(const std::string& batchName, std::vector<PersistOperation>& operations,
                      const std::function<void(bool)>& completion) override;
};

}  // namespace webinstaller
