#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "Core/Handle.h"
#include "Core/ICoreFramework.h"
#include "Services/TelemetryService/ITelemetryModel.h"

namespace model {

class TelememtryPersistBatch;

// The framework's telemetry store (ITelemetryModel.h). Made shared. Its collections are
// guarded by one lock, never held while the data store or the core framework is called.
//
// Persisting: a record is mirrored to the data store only when its context asks for it, the
// client has a version of its own and the context was made under that version. With
// `inMemoryOnly` nothing is ever written, read or deleted there; flushes then complete true
// and reloads hand over nothing. A flush or a reload always completes, also when the store or
// the framework is gone (false, or nothing reloaded, with a Warn line).
//
// The constructor, createContext and persisting throw corlith::expired_reference_exception
// when the core framework is gone, and std::invalid_argument when it has no client.
class TelemetryModel : public ITelemetryModel, public std::enable_shared_from_this<TelemetryModel> {
public:
    TelemetryModel(corlith::handle<ICoreFramework> coreFramework, bool inMemoryOnly);
    ~TelemetryModel() override;

    std::shared_ptr<TelemetryEventNode> createEmptyNode() override;
    std::shared_ptr<TelemetryEventNode> getNode(const std::string& recordName, const std::string& recordId,
                                                const std::string& path) override;
    std::shared_ptr<TelemetryEventContext> createContext() override;
    void addContext(const std::string& recordName, const std::string& recordId,
                    const std::shared_ptr<TelemetryEventContext>& context) override;
    // Keeps the context unless the key is live already; counts it when it is submittable.
    void addContextToMemory(const std::string& recordName, const std::string& recordId,
                            const std::shared_ptr<TelemetryEventContext>& context);
    void storePreLoginContexts(const Contexts& contexts) override;
    std::size_t getNumberOfPreloginEvents() override;
    Contexts fetchPreLoginContexts() override;
    void persistRecord(const std::string& recordName, const std::string& recordId) override;
    std::shared_ptr<TelemetryEventContext> getContext(const std::string& recordName,
                                                      const std::string& recordId) override;
    std::shared_ptr<TelemetryEventContext> removeReconstitutedContext(const std::string& recordName,
                                                                      const std::string& recordId) override;
    void removeContexts(const Contexts& contexts) override;
    Contexts getSubmittableContexts() override;
    int64_t getNumberOfSubmittableEvents() override;
    bool isUrgentEventQueued() override;
    void flushToPersistency(bool shuttingDown, const std::function<void(bool)>& completion) override;
    void populateInitialTelemetryStore(const std::function<void(const Contexts&)>& done) override;
    void clearUrgentFlag(const Contexts& contexts) override;

    // The users channel of the feature flags ("UsersChannel"); empty while they are not ready.
    std::string getUsersChannel();

private:
    using Key = std::pair<std::string, std::string>;
    struct LiveContext {
        std::shared_ptr<TelemetryEventContext> context;
        // Whether it was submittable when it was added, so counted in mSubmittableCount.
        bool counted = false;
    };

    void takeOverReloaded(const Contexts& loaded, const std::function<void(const Contexts&)>& done);

    Contexts mReconstitutedContexts;
    corlith::handle<ICoreFramework> mCoreFramework;
    std::mutex mMutex;
    std::map<Key, LiveContext> mContexts;
    Contexts mPreLoginContexts;
    std::atomic<int64_t> mSubmittableCount{0};
    bool mClientVersionEmpty = false;
    bool mInMemoryOnly = false;
    std::string mClientVersion;
    std::shared_ptr<TelememtryPersistBatch> mPersistBatch;
};

}  // namespace model
