/*
 * Drives a telemetry model against fakes of the framework, client and settings and a store that
 * records its calls. Tests add contexts to a model, let its open batch be written by time, flush
 * or destruction, and then read from the store what arrived. The store runs a batch on the calling
 * thread, so results can be checked straight after a flush, while the timed batch has to be waited
 * for. The fixture keeps references to the fakes that the model works with, which lets a test swap
 * the store or change a flag between steps.
 */
#include "Services/TelemetryService/TelemetryModel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>

#include "Core/IAppLoginUser.h"
#include "Services/TelemetryService/TelemetryEventNode.h"
#include "tests/corlith-client-framework/Services/TelemetryService/support/RecordingDataWarehouse.h"
#include "tests/support/FakeCoreFramework.h"
#include "tests/support/FakeCorlithClient.h"
#include "tests/support/FakeSettingsProvider.h"
#include "tests/support/LogCapture.h"
#include "tests/support/WaitUntil.h"

using model::TelemetryEventContext;
using model::TelemetryEventContextWithKey;
using model::TelemetryModel;
using telemetry_testing::RecordingDataWarehouse;

namespace {

// Given both to the client and to contexts from the fixture's helper, so those pass the model's
// version check. A context with another version, such as 48.0.0, is not persisted.
const char* const kVersion = "49.2.1";

// Makes the session a guest session, which a new context reports as the string "true".
class GuestUser : public IAppLoginUser {
public:
    bool isGuest() const override { return true; }
};

// What a completion was told, once it was told.
struct Outcome {
    // A count rather than a flag, so that a completion called twice is told apart from one called
    // once. Atomic, so that it can be read even when the completion runs on another thread.
    std::atomic<int> calls{0};
    std::atomic<bool> value{false};
    // The returned function points back at this object, so the Outcome must outlive any flush it
    // was passed to. The value is stored before the count goes up: whoever sees a count of 1 also
    // sees the value that belongs to it.
    std::function<void(bool)> callback() {
        return [this](bool written) {
            value = written;
            ++calls;
        };
    }
};

class TelemetryModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        mClient->setClientVersion(kVersion);
        mFramework->setClient(mClient);
        // With this set to true the model persists nothing, so tests that count writes depend on
        // false here.
        mFramework->setITClient(false);
        mFramework->setDataWarehouse(mStore);
        mFramework->setSessionId("session-7");
        mFramework->setAppLoginUser(std::make_shared<GuestUser>());
        // Mixed case on purpose of the check on new contexts, which expect "insiders" back.
        mFlags->set("UsersChannel", "Insiders");
        mFramework->setSettingsProvider(mFlags);
    }

    // Models made in one test share the fakes, so their batches and writes add up in the same
    // store. The tests end a model's life by resetting the returned pointer, which works only
    // while no other reference is held.
    std::shared_ptr<TelemetryModel> makeModel(bool inMemoryOnly = false) {
        return std::make_shared<TelemetryModel>(corlith::handle<ICoreFramework>(mFramework), inMemoryOnly);
    }

    // The defaults give a context that is persisted but does not count as submittable, so a test
    // names only the property it is about.
    std::shared_ptr<TelemetryEventContext> context(bool submittable = false, bool persist = true) {
        auto made = std::make_shared<TelemetryEventContext>();
        made->setClientVersion(kVersion);
        made->setSubmittable(submittable);
        made->setPersist(persist);
        return made;
    }

    // How often each record was written to the store.
    int writesOf(const std::string& name, const std::string& id) {
        int writes = 0;
        for (const auto& event : mStore->events()) {
            // Looking at the first key is enough, because the store records a "store" event with
            // exactly one key. Removals can carry several and are skipped.
            if (event.what == "store" && event.keys.front() == IDataWarehouse::RecordKey(name, id)) ++writes;
        }
        return writes;
    }

    std::shared_ptr<testsupport::FakeCoreFramework> mFramework = std::make_shared<testsupport::FakeCoreFramework>();
    std::shared_ptr<testsupport::FakeCorlithClient> mClient = std::make_shared<testsupport::FakeCorlithClient>();
    std::shared_ptr<testsupport::FakeSettingsProvider> mFlags = std::make_shared<testsupport::FakeSettingsProvider>();
    std::shared_ptr<RecordingDataWarehouse> mStore = std::make_shared<RecordingDataWarehouse>();
    testsupport::LogCapture mLog;
};

TEST_F(TelemetryModelTest, PersistsWithinHalfASecondShareOneBatch) {
    auto model = makeModel();
    // The first context opens the batch and the next two join it, which is why one batch with
    // three operations is expected below.
    for (const char* id : {"1", "2", "3"}) model->addContext("record", id, context());
    // No flush here: the batch has to be closed by the model's own timer.
    ASSERT_TRUE(testsupport::waitUntil([&] { return !mStore->batches().empty(); }));
    const auto first = mStore->batches();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].name, "TelemetryModel");
    EXPECT_EQ(first[0].operations, 3u);

    // The record is still live, so it can be written again by name and id alone. The first batch
    // has already gone to the store, so this opens a second one with a single operation, and
    // record 1 reaches two writes while record 2 stays at one.
    model->persistRecord("record", "1");
    ASSERT_TRUE(testsupport::waitUntil([&] { return mStore->batches().size() == 2; }));
    EXPECT_EQ(mStore->batches()[1].operations, 1u);
    EXPECT_EQ(writesOf("record", "1"), 2);
    EXPECT_EQ(writesOf("record", "2"), 1);
}

TEST_F(TelemetryModelTest, EveryQueuedOperationIsWrittenOnce) {
    // A flush, then the batch's last reference going: the flushed operations do not run again.
    auto model = makeModel();
    model->addContext("record", "a", context());
    model->addContext("record", "b", context());
    Outcome flushed;
    model->flushToPersistency(false, flushed.callback());
    // Can be read without waiting, because the store calls the completion before executeBatch
    // returns.
    EXPECT_EQ(flushed.calls, 1);
    EXPECT_TRUE(flushed.value);
    // Drops the only reference to the model. The store leaves the operation list as it was, so a
    // batch that did not mark itself as done would write "a" and "b" a second time here.
    model.reset();
    EXPECT_EQ(writesOf("record", "a"), 1);
    EXPECT_EQ(writesOf("record", "b"), 1);
    EXPECT_EQ(mStore->batches().size(), 1u);

    // A model that goes with a batch still open: the batch is written, not dropped.
    auto second = makeModel();
    second->addContext("record", "c", context());
    second.reset();
    EXPECT_EQ(writesOf("record", "c"), 1);
    EXPECT_EQ(mStore->batches().size(), 2u);
}

TEST_F(TelemetryModelTest, FlushesAlwaysComplete) {
    auto model = makeModel();
    Outcome nothingOpen;
    model->flushToPersistency(false, nothingOpen.callback());
    // With no batch open there is nothing that could fail, so the completion still comes once and
    // says true.
    EXPECT_EQ(nothingOpen.calls, 1);
    EXPECT_TRUE(nothingOpen.value);

    model->addContext("record", "1", context());
    Outcome shuttingDown;
    // The first argument announces the shutdown: the open batch is still written and reported as
    // true, and from then on the model takes no more operations.
    model->flushToPersistency(true, shuttingDown.callback());
    EXPECT_EQ(shuttingDown.calls, 1);
    EXPECT_TRUE(shuttingDown.value);
    EXPECT_EQ(mLog.messagesWith("Shutting down ").size(), 1u);

    // Stopped: later operations are dropped, later flushes complete false.
    model->addContext("record", "2", context());
    Outcome afterStop;
    model->flushToPersistency(false, afterStop.callback());
    EXPECT_EQ(afterStop.calls, 1);
    EXPECT_FALSE(afterStop.value);
    // The model goes before the count is taken, so an operation that was kept after the stop would
    // show up as a write from its destruction.
    model.reset();
    EXPECT_EQ(writesOf("record", "2"), 0);

    // A store that is gone by the write.
    auto orphan = makeModel();
    orphan->addContext("record", "3", context());
    // Both the framework and the fixture hold the store, so both references must go for it to be
    // destroyed while the operation is still waiting in the open batch.
    mFramework->setDataWarehouse(nullptr);
    mStore.reset();
    Outcome storeGone;
    orphan->flushToPersistency(false, storeGone.callback());
    EXPECT_EQ(storeGone.calls, 1);
    EXPECT_FALSE(storeGone.value);
    EXPECT_EQ(mLog.messagesWith("The data store is gone: 1 operations of TelemetryModel").size(), 1u);
}

TEST_F(TelemetryModelTest, InMemoryModelNeverTouchesTheStore) {
    auto model = makeModel(true);
    // The context itself is submittable and may be persisted, so the missing writes can come only
    // from the model's in-memory mode.
    model->addContext("record", "1", context(true));
    Outcome flushed;
    model->flushToPersistency(true, flushed.callback());
    EXPECT_EQ(flushed.calls, 1);
    EXPECT_TRUE(flushed.value);
    // Stays without a value if the loader is not called, which tells a reload that did not
    // complete from one that handed over zero contexts.
    std::optional<std::size_t> reloaded;
    model->populateInitialTelemetryStore(
        [&](const model::ITelemetryModel::Contexts& contexts) { reloaded = contexts.size(); });
    EXPECT_EQ(reloaded, 0u);
    // Removing a live record queues a deletion in a persisting model, so this path has to stay
    // away from the store too.
    model->removeContexts({{"record", "1", model->getContext("record", "1")}});
    // Destroying the model writes any batch left open, so the store is inspected only after that.
    model.reset();
    EXPECT_TRUE(mStore->events().empty());
    EXPECT_TRUE(mStore->loadedVersions().empty());
}

TEST_F(TelemetryModelTest, OnlyContextsOfThisClientVersionArePersisted) {
    auto model = makeModel();
    // Three contexts that differ in one point each: "old" has a foreign version, "private" has
    // persisting switched off, "kept" has neither and is the only one written.
    auto other = context();
    other->setClientVersion("48.0.0");
    model->addContext("record", "old", other);
    model->addContext("record", "private", context(false, false));
    model->addContext("record", "kept", context());
    // A flush may be given no completion.
    model->flushToPersistency(false, nullptr);
    EXPECT_EQ(mLog.messagesWith("Incorrect client version in telemetry: 48.0.0").size(), 1u);
    EXPECT_EQ(writesOf("record", "old"), 0);
    EXPECT_EQ(writesOf("record", "private"), 0);
    EXPECT_EQ(writesOf("record", "kept"), 1);

    // A client without a version of its own persists nothing.
    mFramework->setITClient(true);
    auto itClient = makeModel();
    itClient->addContext("record", "it", context());
    itClient->flushToPersistency(false, nullptr);
    EXPECT_EQ(writesOf("record", "it"), 0);
}

TEST_F(TelemetryModelTest, LiveContextsAndTheirCount) {
    auto model = makeModel();
    const auto first = context(true);
    model->addContext("b", "1", first);
    model->addContext("b", "1", context(false));  // the first stays, and is persisted again
    model->addContext("a", "1", context(true));
    model->addContext("a", "2", context(false));
    EXPECT_EQ(model->getContext("b", "1"), first);
    // "b/1" and "a/1" count. The second context for "b/1" was not submittable, but it did not
    // replace the first and so did not lower the number.
    EXPECT_EQ(model->getNumberOfSubmittableEvents(), 2);
    const auto submittable = model->getSubmittableContexts();
    ASSERT_EQ(submittable.size(), 2u);
    // The result is ordered by record name, not by time of adding: "b" was added before "a".
    EXPECT_EQ(submittable[0].recordName, "a");
    EXPECT_EQ(submittable[1].recordName, "b");

    first->setUrgent(true);
    EXPECT_TRUE(model->isUrgentEventQueued());
    // The flag is cleared on the live context found by name and id, so the context in the list may
    // be null. A key that is not live, such as "x/9", is passed over.
    model->clearUrgentFlag({{"b", "1", nullptr}, {"x", "9", nullptr}});
    EXPECT_FALSE(model->isUrgentEventQueued());

    // A context made submittable after it was added was never counted, so removing it leaves
    // the count as it was.
    model->getContext("a", "2")->setSubmittable(true);
    const auto notLive = context();
    // The count starts at 2. "a/2" was never counted, "b/1" takes it to 1, and "gone/1" is not
    // live and changes nothing, which leaves "a/1".
    model->removeContexts({{"a", "2", model->getContext("a", "2")}, {"b", "1", first}, {"gone", "1", notLive}});
    EXPECT_EQ(model->getNumberOfSubmittableEvents(), 1);
    EXPECT_EQ(model->getContext("b", "1"), nullptr);
    model->flushToPersistency(false, nullptr);
    const auto events = mStore->events();
    ASSERT_FALSE(events.empty());
    // Operations keep the order in which they were queued, so the deletion comes after the writes
    // of the same records and is not undone by them.
    EXPECT_EQ(events.back().what, "remove");
    // Also the record that was not live: it may still be in the store.
    EXPECT_EQ(events.back().keys, (std::vector<IDataWarehouse::RecordKey>{{"a", "2"}, {"b", "1"}, {"gone", "1"}}));
    EXPECT_EQ(writesOf("b", "1"), 2);
}

TEST_F(TelemetryModelTest, ReloadTakesOverSubmittableRecordsAndDeletesUnclaimedOnes) {
    auto model = makeModel();
    model->addContext("live", "1", context());
    // One record for each way a reload can go: "sub" becomes live because it is submittable,
    // "kept" is claimed in the callback, "unclaimed" is handed over but not claimed, and "live" is
    // already in the model, so it is neither handed over nor deleted.
    mStore->setStoredRecords({{"sub", "1", context(true)},
                              {"kept", "1", context()},
                              {"unclaimed", "1", context()},
                              {"live", "1", context()}});
    std::vector<std::string> handed;
    model->populateInitialTelemetryStore([&](const model::ITelemetryModel::Contexts& contexts) {
        for (const auto& element : contexts) handed.push_back(element.recordName);
        // Claiming has to happen inside the callback, since what is left unclaimed is deleted from
        // the store afterwards. The first claim takes the context out, so the second finds
        // nothing.
        EXPECT_NE(model->removeReconstitutedContext("kept", "1"), nullptr);
        EXPECT_EQ(model->removeReconstitutedContext("kept", "1"), nullptr);
    });
    EXPECT_EQ(handed, (std::vector<std::string>{"kept", "unclaimed"}));
    EXPECT_EQ(mStore->loadedVersions(), std::vector<std::string>{kVersion});
    EXPECT_NE(model->getContext("sub", "1"), nullptr);
    EXPECT_EQ(model->getNumberOfSubmittableEvents(), 1);
    const auto events = mStore->events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().what, "remove");
    // Zero means the deletion went straight to the store and not through a batch.
    EXPECT_EQ(events.back().batch, 0);
    EXPECT_EQ(events.back().keys, (std::vector<IDataWarehouse::RecordKey>{{"unclaimed", "1"}}));

    // Without a store the reload still completes.
    mFramework->setDataWarehouse(nullptr);
    std::optional<std::size_t> nothing;
    model->populateInitialTelemetryStore([&](const model::ITelemetryModel::Contexts& c) { nothing = c.size(); });
    EXPECT_EQ(nothing, 0u);
}

TEST_F(TelemetryModelTest, NewContextsCarryTheSessionFacts) {
    auto model = makeModel();
    const auto made = model->createContext();
    ASSERT_NE(made->getNode(), nullptr);
    EXPECT_TRUE(made->getNode()->empty());
    EXPECT_FALSE(made->getClientTimestamp().empty());
    EXPECT_EQ(made->getClientVersion(), kVersion);
    // The channel was set as "Insiders" and arrives in lower case.
    EXPECT_EQ(made->getUsersChannel(), "insiders");
    EXPECT_EQ(made->getCategory(), model::TelemetryMetricCategory::Business);
    EXPECT_EQ(made->getSessionId(), "session-7");
    EXPECT_EQ(made->isGuestUser(), "true");

    // The channel is still set in the provider, but while the settings are not ready the context
    // gets an empty one.
    mFlags->setReady(false);
    EXPECT_EQ(model->createContext()->getUsersChannel(), "");
}

TEST_F(TelemetryModelTest, NodePathsFollowSingleNodes) {
    auto model = makeModel();
    const auto root = model->createEmptyNode();
    const auto b = model->createEmptyNode();
    b->attachString("leaf", "yes");
    root->attachInteger("a", 1);
    root->attachNode("b", b);
    // The same node hangs under "b" and in the list, so getting the root for "list" shows that the
    // list was not entered.
    root->attachNodes("list", {b});
    auto made = context();
    made->setNode(root);
    model->addContext("record", "1", made);

    // "a" holds an integer, so the search stays at the root for that segment and then finds "b"
    // there.
    EXPECT_EQ(model->getNode("record", "1", "a.b"), b) << "a segment of another type is passed over";
    EXPECT_EQ(model->getNode("record", "1", "b"), b);
    EXPECT_EQ(model->getNode("record", "1", ""), root);
    EXPECT_EQ(model->getNode("record", "1", "list"), root) << "a node list is passed over too";
    // A name that does not exist ends the search with null, unlike a name of another type, which
    // is skipped.
    EXPECT_EQ(model->getNode("record", "1", "missing"), nullptr);
    EXPECT_EQ(model->getNode("other", "1", "b"), nullptr);

    // The name exists as a node but holds null. The result is null as for a missing name, and in
    // addition a message is logged.
    root->attachNode("empty", nullptr);
    EXPECT_EQ(model->getNode("record", "1", "empty"), nullptr);
    EXPECT_EQ(mLog.messagesWith("Getting unexpected null 'result' while iterating over input 'path' of:empty").size(),
              1u);
}

TEST_F(TelemetryModelTest, PreLoginContextsAreHandedOverOnce) {
    auto model = makeModel();
    model->storePreLoginContexts({{"pre", "1", context()}, {"pre", "2", context()}});
    // A second call adds to what is held instead of replacing it: 2 and then 1 give 3.
    model->storePreLoginContexts({{"pre", "3", context()}});
    EXPECT_EQ(model->getNumberOfPreloginEvents(), 3u);
    // Fetching hands over the contexts and empties the holder, so the count is 0 afterwards.
    EXPECT_EQ(model->fetchPreLoginContexts().size(), 3u);
    EXPECT_EQ(model->getNumberOfPreloginEvents(), 0u);
}

}  // namespace
