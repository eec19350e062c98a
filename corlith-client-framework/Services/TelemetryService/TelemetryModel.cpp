/*
 * Creates telemetry contexts, keeps the live ones in memory by record name and id, and mirrors the
 * persistent ones to the data store. Stores and removals go through a queue of batched operations,
 * and populateInitialTelemetryStore brings back what an earlier run left behind. Reloaded records
 * that are submittable become live at once; the others wait in a second list to be claimed during
 * the done callback, and the rest are deleted. One mutex guards the live map, that list and the
 * pre-login list. With mInMemoryOnly set, the store is left out entirely.
 */
#include "Services/TelemetryService/TelemetryModel.h"

#include <stdexcept>
#include <vector>

#include "Base/StringUtils.h"
#include "Core/IAppLoginUser.h"
#include "Core/ICorlithClient.h"
#include "Core/IDataWarehouse.h"
#include "Core/ISettingsProvider.h"
#include "Core/LogMacros.h"
#include "Core/TimeUtils.h"
#include "Services/TelemetryService/TelememtryPersistBatch.h"
#include "Services/TelemetryService/TelemetryEventNode.h"

namespace model {
namespace {

// A null store is raised as an exception instead of being returned, so callers can use the result
// without a null check.
std::shared_ptr<IDataWarehouse> storeOf(const corlith::handle<ICoreFramework>& coreFramework) {
    std::shared_ptr<IDataWarehouse> store = coreFramework.lockOrThrow()->getDataWarehouse();
    if (!store) throw corlith::expired_reference_exception(typeid(std::weak_ptr<IDataWarehouse>).name());
    return store;
}

}  // namespace

// The batch is built from the member mCoreFramework because the parameter has already been moved
// from. Members are initialised in the order of their declaration, so mCoreFramework has to be
// declared before mPersistBatch.
TelemetryModel::TelemetryModel(corlith::handle<ICoreFramework> coreFramework, bool inMemoryOnly)
    : mCoreFramework(std::move(coreFramework)),
      mInMemoryOnly(inMemoryOnly),
      mPersistBatch(std::make_shared<TelememtryPersistBatch>(mCoreFramework)) {
    mClientVersionEmpty = mCoreFramework.lockOrThrow()->isClientVersionEmpty();
    const std::shared_ptr<ICorlithClient> client = mCoreFramework.lockOrThrow()->getClient();
    if (!client) throw std::invalid_argument("The core framework has no client");
    // Read once and kept, so new contexts, the check in persistRecord and the reload of stored
    // records all work with the same version.
    mClientVersion = client->getClientVersion();
}

TelemetryModel::~TelemetryModel() = default;

std::shared_ptr<TelemetryEventNode> TelemetryModel::createEmptyNode() { return std::make_shared<TelemetryEventNode>(); }

// The new context belongs to the caller alone: it is neither live nor stored until it is passed to
// addContext.
std::shared_ptr<TelemetryEventContext> TelemetryModel::createContext() {
    auto context = std::make_shared<TelemetryEventContext>();
    context->setNode(createEmptyNode());
    context->setClientTimestamp(TimeUtils::getCurrentTime());
    context->setClientVersion(mClientVersion);
    context->setUsersChannel(StringUtils::toLower(getUsersChannel()));
    // Replaces the None that a context starts with; the caller can still choose another category
    // before adding it.
    context->setCategory(TelemetryMetricCategory::Business);
    if (!mCoreFramework.expired()) {
        const std::shared_ptr<ICoreFramework> core = mCoreFramework.lockOrThrow();
        context->setSessionId(core->getSessionId());
        context->setIsGuestUser(StringUtils::fromBool(core->getAppLoginUser().lockOrThrow()->isGuest()));
    }
    context->setBaselineValue(TelemetryEventContext::kMemoryPrivateBytes, 0);
    context->setBaselineValue(TelemetryEventContext::kQueuedTasks, 0);
    context->setAppLifecycleState("");
    return context;
}

// Walks the dotted path from the context's root node. A segment that names a plain attribute
// leaves the walk where it is, so with "a.b", where b is a string, the result is node a, the
// holder of b. A segment that names nothing gives null.
std::shared_ptr<TelemetryEventNode> TelemetryModel::getNode(const std::string& recordName, const std::string& recordId,
                                                            const std::string& path) {
    std::shared_ptr<TelemetryEventContext> context = getContext(recordName, recordId);
    std::shared_ptr<TelemetryEventNode> current = context ? context->getNode() : nullptr;
    if (!current) return nullptr;
    for (const std::string& segment : StringUtils::split(path, '.', false)) {
        // A copy of the attributes, so the node's lock is not held while moving on to the child.
        const std::map<std::string, TelemetryEventNode::Value> values = current->getValues();
        const auto found = values.find(segment);
        if (found == values.end()) return nullptr;
        if (found->second.mType != TelemetryEventNode::ValueType::Node) continue;
        if (found->second.mNodeArray.empty() || !found->second.mNodeArray.front()) {
            CORLITH_LOG_DEBUG("Getting unexpected null 'result' while iterating over input 'path' of:" << path);
            return nullptr;
        }
        current = found->second.mNodeArray.front();
    }
    return current;
}

void TelemetryModel::addContext(const std::string& recordName, const std::string& recordId,
                                const std::shared_ptr<TelemetryEventContext>& context) {
    // Memory comes first because persistRecord finds the context through the live map. If the key
    // is already live, the earlier context stays and is the one written.
    addContextToMemory(recordName, recordId, context);
    persistRecord(recordName, recordId);
}

void TelemetryModel::addContextToMemory(const std::string& recordName, const std::string& recordId,
                                        const std::shared_ptr<TelemetryEventContext>& context) {
    if (!context) return;
    std::lock_guard<std::mutex> lock(mMutex);
    // The flag is read once and kept beside the context, so that removal lowers the count exactly
    // when adding raised it, even if the flag has changed since. A duplicate key changes neither
    // the map nor the count.
    const bool submittable = context->isSubmittable();
    if (mContexts.emplace(Key(recordName, recordId), LiveContext{context, submittable}).second && submittable) {
        ++mSubmittableCount;
    }
}

void TelemetryModel::storePreLoginContexts(const Contexts& contexts) {
    std::lock_guard<std::mutex> lock(mMutex);
    mPreLoginContexts.insert(mPreLoginContexts.end(), contexts.begin(), contexts.end());
}

std::size_t TelemetryModel::getNumberOfPreloginEvents() {
    std::lock_guard<std::mutex> lock(mMutex);
    return mPreLoginContexts.size();
}

ITelemetryModel::Contexts TelemetryModel::fetchPreLoginContexts() {
    std::lock_guard<std::mutex> lock(mMutex);
    Contexts fetched;
    // Swapping empties the stored list under the same lock, so each pre-login context is handed
    // out just once.
    fetched.swap(mPreLoginContexts);
    return fetched;
}

// Does nothing for a record that is not live or not marked persistent. Changing a context does not
// write it again by itself; this has to be called once more.
void TelemetryModel::persistRecord(const std::string& recordName, const std::string& recordId) {
    if (mInMemoryOnly) return;
    const std::shared_ptr<TelemetryEventContext> context = getContext(recordName, recordId);
    if (!context || !context->isPersist() || mClientVersionEmpty) return;
    const std::string version = context->getClientVersion();
    if (version != mClientVersion) {
        CORLITH_LOG_ERROR("Incorrect client version in telemetry: " << version);
        return;
    }
    // The operation needs nothing of the model: once queued it is written even if the model
    // goes first.
    mPersistBatch->enqueOperation(
        [recordName, recordId, context](const std::shared_ptr<IDataWarehouse>& store,
                                        const std::shared_ptr<DatabaseWrapper::IDBBatchUpdate>& batch) {
            store->storeTelemetryRecord(recordName, recordId, context, batch);
        });
}

std::shared_ptr<TelemetryEventContext> TelemetryModel::getContext(const std::string& recordName,
                                                                  const std::string& recordId) {
    std::lock_guard<std::mutex> lock(mMutex);
    const auto found = mContexts.find(Key(recordName, recordId));
    return found == mContexts.end() ? nullptr : found->second.context;
}

// Claims a reloaded context by taking it off the waiting list, which keeps takeOverReloaded from
// deleting its stored record. The claimed context does not become live here. Returns null if no
// entry matches.
std::shared_ptr<TelemetryEventContext> TelemetryModel::removeReconstitutedContext(const std::string& recordName,
                                                                                  const std::string& recordId) {
    std::lock_guard<std::mutex> lock(mMutex);
    for (auto it = mReconstitutedContexts.begin(); it != mReconstitutedContexts.end(); ++it) {
        if (it->recordName == recordName && it->recordId == recordId) {
            std::shared_ptr<TelemetryEventContext> context = it->context;
            mReconstitutedContexts.erase(it);
            return context;
        }
    }
    return nullptr;
}

void TelemetryModel::removeContexts(const Contexts& contexts) {
    std::vector<IDataWarehouse::RecordKey> stored;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        for (const auto& element : contexts) {
            const auto found = mContexts.find(Key(element.recordName, element.recordId));
            if (found != mContexts.end()) {
                // Uses the flag noted when the context was added, not its present state, to keep
                // the count balanced.
                if (found->second.counted) --mSubmittableCount;
                mContexts.erase(found);
            }
            // A record may be in the store without being live (reloaded and handed out).
            if (element.context && element.context->isPersist()) {
                stored.emplace_back(element.recordName, element.recordId);
            }
        }
    }
    if (mInMemoryOnly) return;
    // The keys are captured by value, so the queued removal depends on neither the model nor the
    // caller's list.
    mPersistBatch->enqueOperation([stored](const std::shared_ptr<IDataWarehouse>& store,
                                           const std::shared_ptr<DatabaseWrapper::IDBBatchUpdate>& batch) {
        store->removeTelemetryRecords(stored, batch);
    });
}

// Goes by the current flag of each live context. The contexts stay live, so they are returned
// again until removeContexts takes them out.
ITelemetryModel::Contexts TelemetryModel::getSubmittableContexts() {
    std::lock_guard<std::mutex> lock(mMutex);
    Contexts submittable;
    for (const auto& [key, live] : mContexts) {
        if (live.context->isSubmittable()) submittable.push_back({key.first, key.second, live.context});
    }
    return submittable;
}

// Counts the live contexts that were submittable when they were added. Calling setSubmittable on a
// live context later does not move this number.
int64_t TelemetryModel::getNumberOfSubmittableEvents() { return mSubmittableCount.load(); }

bool TelemetryModel::isUrgentEventQueued() {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& entry : mContexts) {
        if (entry.second.context->isSubmittable() && entry.second.context->isUrgent()) return true;
    }
    return false;
}

void TelemetryModel::clearUrgentFlag(const Contexts& contexts) {
    std::lock_guard<std::mutex> lock(mMutex);
    for (const auto& element : contexts) {
        // Looks up the live context by key instead of using the one in the list, so entries that
        // are no longer live are skipped.
        const auto found = mContexts.find(Key(element.recordName, element.recordId));
        if (found != mContexts.end()) found->second.context->setUrgent(false);
    }
}

void TelemetryModel::flushToPersistency(bool shuttingDown, const std::function<void(bool)>& completion) {
    if (mInMemoryOnly) {
        if (completion) completion(true);
        return;
    }
    mPersistBatch->flushToPersistency(shuttingDown, completion);
}

// Each early exit still calls done, with an empty list, so a caller waiting for it is not left
// hanging.
void TelemetryModel::populateInitialTelemetryStore(const std::function<void(const Contexts&)>& done) {
    const auto finish = [done](const Contexts& contexts) {
        if (done) done(contexts);
    };
    if (mInMemoryOnly) {
        finish({});
        return;
    }
    std::shared_ptr<IDataWarehouse> store;
    try {
        store = storeOf(mCoreFramework);
    } catch (const std::exception& e) {
        CORLITH_LOG_WARN("No stored telemetry to reload: " << e.what());
        finish({});
        return;
    }
    // A weak reference, so a pending load does not keep the model alive. If the model has gone by
    // then, done gets an empty list and the stored records are left alone.
    std::weak_ptr<TelemetryModel> self = weak_from_this();
    store->loadTelemetryRecords(
        [self, finish](const Contexts& loaded) {
            const std::shared_ptr<TelemetryModel> model = self.lock();
            if (!model) {
                finish({});
                return;
            }
            model->takeOverReloaded(loaded, finish);
        },
        mClientVersion);
}

// Sorts the reloaded records, offers the unfinished ones to done, then deletes those nobody
// claimed. With three records, one of them submittable, and done claiming one of the other two,
// exactly one is removed from the store.
void TelemetryModel::takeOverReloaded(const Contexts& loaded, const std::function<void(const Contexts&)>& done) {
    for (const auto& element : loaded) {
        if (!element.context) continue;
        if (element.context->isSubmittable()) {
            // Added to memory only, as the record is already in the store. A context that is
            // already live under the key wins over the reloaded one.
            addContextToMemory(element.recordName, element.recordId, element.context);
        } else if (!getContext(element.recordName, element.recordId)) {
            std::lock_guard<std::mutex> lock(mMutex);
            mReconstitutedContexts.push_back(element);
        }
    }
    Contexts reconstituted;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        // Copied so that done runs without the lock: removeReconstitutedContext takes the same
        // mutex and erases from the original list.
        reconstituted = mReconstitutedContexts;
    }
    // Before the deletion below, so that what `done` takes back with removeReconstitutedContext
    // stays in the store.
    done(reconstituted);

    Contexts unclaimed;
    {
        std::lock_guard<std::mutex> lock(mMutex);
        unclaimed.swap(mReconstitutedContexts);
    }
    if (unclaimed.empty()) return;
    std::vector<IDataWarehouse::RecordKey> keys;
    for (const auto& element : unclaimed) keys.emplace_back(element.recordName, element.recordId);
    try {
        storeOf(mCoreFramework)->removeTelemetryRecords(keys, nullptr);
    } catch (const std::exception& e) {
        CORLITH_LOG_WARN("Unclaimed telemetry records stay stored: " << e.what());
    }
}

// Gives an empty string while the feature toggles are missing or not yet ready, so a context made
// that early carries an empty channel.
std::string TelemetryModel::getUsersChannel() {
    const std::shared_ptr<ISettingsProvider> flags = mCoreFramework.lockOrThrow()->getFeatureToggles();
    if (flags && flags->isReady()) return flags->getStringValue("UsersChannel");
    return std::string();
}

}  // namespace model
