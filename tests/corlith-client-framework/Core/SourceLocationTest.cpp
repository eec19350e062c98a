/*
 * Checks the context that travels with a source location: file, line and function, plus a shared
 * hint and a weak reference to a store, both kept per thread. location::current and the macro pick
 * up the calling thread's values, and copyThreadStorageIfNecessary puts them in place on the
 * thread that later runs the work. A hint lasts until its scope ends or it is cleared, and a store
 * lives only as long as somebody holds it. The last tests fill a store beyond its 100 entries, in
 * order and from several threads.
 */
#include "Core/SourceLocation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Base/Random.h"
#include "Core/ExternalInputContextStore.h"
#include "Core/ExternalInputHint.h"
#include "Core/TimeUtils.h"

using corlith::external_input::context_store;
using corlith::external_input::hint;
using corlith::external_input::scoped_hint;
using corlith::source::location;

namespace {

// Each test starts and ends with the thread free of hint and store, and with the default
// random and clock hooks.
class SourceLocationTest : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override {
        reset();
        // Some tests install lambdas that capture their locals by reference. Left in place, the
        // hooks would be called after those locals are gone.
        corlith::overrideable::g_randFunc = &corlith::defaultRand;
        TimeUtils::overrideable::g_getNowFunc = &TimeUtils::defaultGetNow;
    }

    static void reset() {
        hint::clearExternalInputHint();
        context_store::setStore(std::weak_ptr<context_store>());
    }

    // Runs `body` on a fresh thread, which starts with no hint and no store.
    template <typename Body>
    static void onNewThread(Body body) {
        std::thread thread(body);
        // Joining before the return lets a body safely use the caller's locals by reference.
        thread.join();
    }
};

// Needs an id of at least three characters. "123007" gives 7, as leading zeros do not matter here.
int lastThreeDigits(const std::string& id) { return std::atoi(id.c_str() + id.size() - 3); }

TEST_F(SourceLocationTest, LocationWithoutHintOrStore) {
    const location loc = location::current("dir/File.cpp", 42, "doWork");
    EXPECT_STREQ(loc.file, "dir/File.cpp");
    EXPECT_STREQ(loc.function, "doWork");
    EXPECT_EQ(loc.line, 42);
    EXPECT_FALSE(loc.hint);
    EXPECT_TRUE(loc.store.expired());
    EXPECT_EQ(loc.to_string(), "source location: function=doWork file=dir/File.cpp line=42");
    std::ostringstream os;
    os << loc;
    EXPECT_EQ(os.str(), loc.to_string());
}

TEST_F(SourceLocationTest, MacroTakesTheCallSite) {
    // Must stay directly above the macro, because the expected number is that of the following
    // line.
    const int line = __LINE__ + 1;
    const location loc = CORLITH_LOCATION;
    EXPECT_STREQ(loc.file, __FILE__);
    // GoogleTest turns the body of a test into a method of this name.
    EXPECT_STREQ(loc.function, "TestBody");
    EXPECT_EQ(loc.line, line);
}

// Both the store and the guard must stay alive while the location is made. The text form puts the
// name before the id and does not mention the store.
TEST_F(SourceLocationTest, LocationCarriesTheThreadsHintAndStore) {
    auto store = context_store::getOrCreateStore();
    scoped_hint guard("123456", "click");
    const location loc = location::current("f.cpp", 7, "fn");
    ASSERT_TRUE(loc.hint);
    EXPECT_EQ(loc.hint->getHintName(), "click");
    EXPECT_EQ(loc.hint->getHintId(), "123456");
    EXPECT_EQ(loc.store.lock(), store);
    EXPECT_EQ(loc.to_string(), "source location: function=fn file=f.cpp line=7 externalInputHint=click 123456");
}

TEST_F(SourceLocationTest, LiveStoreAloneIsCarriedWithoutAHint) {
    auto store = context_store::getOrCreateStore();
    const location loc = location::current("f.cpp", 1, "fn");
    EXPECT_FALSE(loc.hint);
    EXPECT_EQ(loc.store.lock(), store);
    EXPECT_EQ(loc.to_string(), "source location: function=fn file=f.cpp line=1");

    store.reset();  // the thread held it only weakly
    EXPECT_TRUE(location::current("f.cpp", 1, "fn").store.expired());
}

// A hint without a name is not set at all: its id "123456" can not be read back either.
TEST_F(SourceLocationTest, HintWithEmptyNameCountsAsNone) {
    scoped_hint guard("123456", "");
    EXPECT_FALSE(hint::getExternalInputHint());
    EXPECT_EQ(hint::getExternalInputHintId(), "");
    EXPECT_EQ(hint::getExternalInputHintName(), "");
    const location loc = location::current("f.cpp", 3, "fn");
    EXPECT_FALSE(loc.hint);
    EXPECT_EQ(loc.to_string().find("externalInputHint"), std::string::npos);
}

TEST_F(SourceLocationTest, TextFormSkipsAHintWithoutName) {
    location loc = location::current("f.cpp", 3, "fn");
    // Put in by hand, since location::current does not pick up a nameless hint. This way the check
    // in to_string itself is reached.
    loc.hint = std::make_shared<const hint>("", "123456");
    EXPECT_EQ(loc.to_string(), "source location: function=fn file=f.cpp line=3");
}

TEST_F(SourceLocationTest, FormatHintIdString) {
    struct Case {
        int value;
        const char* text;
    };
    // Six digits is a minimum width: 42001 is padded to "042001", while 1234567 keeps all seven
    // digits.
    const Case cases[] = {{0, "000000"}, {7, "000007"}, {42001, "042001"}, {999999, "999999"}, {1234567, "1234567"}};
    for (const Case& c : cases) {
        EXPECT_EQ(hint::formatHintIdString(c.value), c.text) << c.value;
    }
}

// The first three digits come from the random hook, fixed to 123 here, and the last three from a
// counter whose state depends on earlier tests. That is why only the first half is compared.
TEST_F(SourceLocationTest, CreatedHintIdIsRandomPartThenCounter) {
    std::vector<std::tuple<int, int, bool>> calls;
    corlith::overrideable::g_randFunc = [&calls](int low, int high, bool sign) {
        calls.emplace_back(low, high, sign);
        return 123;
    };
    {
        auto guard = hint::createExternalInputHint("click");
        EXPECT_EQ(hint::getExternalInputHintName(), "click");
        const std::string id = hint::getExternalInputHintId();
        ASSERT_EQ(id.size(), 6u);
        EXPECT_EQ(id.substr(0, 3), "123");
        ASSERT_EQ(calls.size(), 1u);
        // The range 0 to 999 keeps the random part within three digits, so the whole id stays at
        // six.
        EXPECT_EQ(calls[0], std::make_tuple(0, 999, false));
    }
    EXPECT_EQ(hint::getExternalInputHintId(), "");
    EXPECT_EQ(hint::getExternalInputHintName(), "");
}

// 1001 hints give 1000 steps between neighbours, a full round of the three-digit counter. The step
// from 999 to 0 must therefore occur wherever the counter starts.
TEST_F(SourceLocationTest, CounterPartOfConsecutiveHintsFollowsOnAndWraps) {
    // 1001 hints in a row pass 999 once, whatever the counter stood at.
    corlith::overrideable::g_randFunc = [](int, int, bool) { return 0; };
    int previous = -1;
    bool wrapped = false;
    for (int i = 0; i < 1001; ++i) {
        auto guard = hint::createExternalInputHint("h");
        const std::string id = hint::getExternalInputHintId();
        ASSERT_EQ(id.size(), 6u);
        const int current = lastThreeDigits(id);
        // The first hint has no predecessor to compare with, which the starting value of -1 marks.
        if (previous >= 0) {
            ASSERT_EQ(current, (previous + 1) % 1000) << "after " << previous;
            wrapped = wrapped || (previous == 999 && current == 0);
        }
        previous = current;
    }
    EXPECT_TRUE(wrapped);
}

// Scopes do not nest: the end of the inner one leaves the thread with no hint instead of bringing
// "111111" back.
TEST_F(SourceLocationTest, EndingAScopedHintClearsEvenAnEarlierHint) {
    hint("earlier", "111111").setAsExternalInputHint();
    EXPECT_EQ(hint::getExternalInputHintId(), "111111");
    {
        scoped_hint guard("222222", "later");
        EXPECT_EQ(hint::getExternalInputHintId(), "222222");
        EXPECT_EQ(hint::getExternalInputHintName(), "later");
    }
    EXPECT_FALSE(hint::getExternalInputHint());
    EXPECT_EQ(hint::getExternalInputHintName(), "");
}

TEST_F(SourceLocationTest, HintIsPerThread) {
    scoped_hint guard("333333", "main");
    onNewThread([] { EXPECT_FALSE(hint::getExternalInputHint()); });
    EXPECT_EQ(hint::getExternalInputHintId(), "333333");
}

TEST_F(SourceLocationTest, HintStreamForm) {
    std::ostringstream os;
    os << hint("click", "000042");
    EXPECT_EQ(os.str(), "click 000042");
}

TEST_F(SourceLocationTest, CopyThreadStorageHandsHintAndStoreToAnotherThread) {
    auto store = context_store::getOrCreateStore();
    location loc;
    {
        scoped_hint guard("444444", "message");
        // The location shares ownership of the hint, so it can still hand it on after the guard
        // has cleared it from this thread.
        loc = CORLITH_LOCATION;
    }
    onNewThread([&loc, &store] {
        hint::copyThreadStorageIfNecessary(loc);
        EXPECT_EQ(hint::getExternalInputHintId(), "444444");
        EXPECT_EQ(hint::getExternalInputHintName(), "message");
        // The store is held weakly by the location, so it is found here only because the test
        // keeps its own reference until the thread has ended.
        EXPECT_EQ(context_store::getStore().lock(), store);
        // Locations made while running that work carry the same context on.
        const location inner = CORLITH_LOCATION;
        ASSERT_TRUE(inner.hint);
        EXPECT_EQ(inner.hint->getHintId(), "444444");
        EXPECT_EQ(inner.store.lock(), store);
    });
}

// The ids alone decide whether the hint is copied. Both are "555555", so the thread keeps
// "own-name" although the location has another name.
TEST_F(SourceLocationTest, CopyThreadStorageKeepsAThreadWhoseIdAlreadyMatches) {
    location loc = location::current("f.cpp", 1, "fn");
    loc.hint = std::make_shared<const hint>("other-name", "555555");
    scoped_hint guard("555555", "own-name");
    hint::copyThreadStorageIfNecessary(loc);
    EXPECT_EQ(hint::getExternalInputHintName(), "own-name");
}

TEST_F(SourceLocationTest, CopyThreadStorageIgnoresADeadStoreAndAMissingHint) {
    auto own = context_store::getOrCreateStore();
    scoped_hint guard("666666", "own");
    location loc = location::current("f.cpp", 1, "fn");
    // Removes the hint that the location has just picked up from the guard.
    loc.hint.reset();
    {
        auto gone = std::make_shared<context_store>();
        // Held weakly, so this store is already gone when the inner scope ends. The copy must then
        // leave the thread's own store and hint alone instead of clearing them.
        loc.store = gone;
    }
    hint::copyThreadStorageIfNecessary(loc);
    EXPECT_EQ(hint::getExternalInputHintId(), "666666");
    EXPECT_EQ(context_store::getStore().lock(), own);
}

TEST_F(SourceLocationTest, StoreLivesAsLongAsTheCallerHoldsIt) {
    EXPECT_TRUE(context_store::getStore().expired());
    auto first = context_store::getOrCreateStore();
    EXPECT_EQ(context_store::getOrCreateStore(), first);
    EXPECT_EQ(context_store::getStore().lock(), first);
    std::weak_ptr<context_store> weak = first;
    // This is the only lasting owner: the thread's reference and the temporaries above do not keep
    // the store alive.
    first.reset();
    EXPECT_TRUE(weak.expired());
    auto second = context_store::getOrCreateStore();
    EXPECT_TRUE(second);
    EXPECT_EQ(context_store::getStore().lock(), second);
}

TEST_F(SourceLocationTest, StoreRecordsInOrderWithTimeAndDropsBeyondCapacity) {
    int64_t now = 1700000000000;
    // The clock moves on by one for each reading, so an entry's time also tells its position: the
    // header gets the base value and entry 5 the base plus 5.
    TimeUtils::overrideable::g_getNowFunc = [&now] { return now++; };
    auto store = context_store::getOrCreateStore();
    EXPECT_TRUE(store->getEntries().empty());
    store->addHeader("header");
    // With the header this makes 120 additions for 100 places. The header and entries 1 to 99
    // stay, so a full store refuses new entries and does not push out old ones.
    for (int i = 1; i < 120; ++i) store->addEntry("entry " + std::to_string(i));

    const auto entries = store->getEntries();
    ASSERT_EQ(entries.size(), 100u);
    EXPECT_TRUE(entries[0].isHeader);
    EXPECT_EQ(entries[0].text, "header");
    EXPECT_EQ(entries[0].time, 1700000000000);
    for (std::size_t i = 1; i < entries.size(); ++i) {
        EXPECT_FALSE(entries[i].isHeader);
        EXPECT_EQ(entries[i].text, "entry " + std::to_string(i));
        EXPECT_EQ(entries[i].time, 1700000000000 + static_cast<int64_t>(i));
    }
}

// Eight threads offer 320 different texts for 100 places. If two writers took the same slot, one
// text would be lost and the set would hold fewer than 100.
TEST_F(SourceLocationTest, ConcurrentWritersGetDistinctSlots) {
    auto store = std::make_shared<context_store>();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([store, t] {
            for (int i = 0; i < 40; ++i) store->addEntry(std::to_string(t) + ":" + std::to_string(i));
        });
    }
    for (auto& thread : threads) thread.join();
    const auto entries = store->getEntries();
    ASSERT_EQ(entries.size(), 100u);
    std::set<std::string> texts;
    for (const auto& e : entries) texts.insert(e.text);
    EXPECT_EQ(texts.size(), 100u);
    // An empty text would mean a slot that was counted as used but never filled.
    EXPECT_EQ(texts.count(""), 0u);
}

}  // namespace
