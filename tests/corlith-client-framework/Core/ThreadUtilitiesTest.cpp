/*
 * Checks thread names, thread ids, stack traces and the scopes that rename a thread while it does
 * a piece of work. Names and hints belong to one thread, so cases run on a short-lived thread, or
 * ask about a parked one that stays alive until it is released. Names as the kernel sees them are
 * read from /proc, which ties those checks to Linux. The notifier behind the scopes is shared by
 * the process: a test that wants callbacks has to initialise it before registering, and the
 * fixture shuts it down afterwards.
 */
#include "Core/ThreadUtilities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Core/ExternalInputHint.h"
#include "Core/SourceLocation.h"
#include "tests/corlith-client-framework/Core/CapturingSink.h"

using corlith::external_input::hint;
using corlith::external_input::scoped_hint;
using corlith::source::location;
using corlith::testing::Gate;

namespace {

// Thread names are per thread: each case runs on a fresh one, so the test runner's own
// thread keeps its name.
void onFreshThread(const std::function<void()>& body) {
    // Joined before returning, so a body may capture locals by reference and the caller can read
    // the results at once. An exception that leaves the body would end the process.
    std::thread worker(body);
    worker.join();
}

// A thread that runs `first`, then waits until released (at the latest when the object goes),
// so that the test can ask about it while it is certainly alive.
class ParkedThread {
public:
    explicit ParkedThread(std::function<void()> first = {})
        : mThread([this, first] {
              if (first) first();
              // Written before the gate opens and read only after the wait on it, which is what
              // lets a plain member pass from one thread to the other.
              mId = ThreadUtilities::getThreadId();
              mParked.open();
              mRelease.wait();
          }) {}
    ~ParkedThread() { release(); }
    // The running thread holds a pointer to this object, so the object must stay where it is;
    // deleting the copy also rules out moving.
    ParkedThread(const ParkedThread&) = delete;
    ParkedThread& operator=(const ParkedThread&) = delete;

    bool waitUntilParked() { return mParked.wait(); }
    // Valid once waitUntilParked() answered true.
    ThreadUtilities::ThreadId id() const { return mId; }
    std::thread::native_handle_type nativeHandle() { return mThread.native_handle(); }
    // The gate has to open before the join, or the join would wait for ever. A second call finds
    // nothing left to join, so a test may release early and the destructor can call this again.
    void release() {
        mRelease.open();
        if (mThread.joinable()) mThread.join();
    }

private:
    Gate mParked;
    Gate mRelease;
    ThreadUtilities::ThreadId mId;
    std::thread mThread;  // last, so that it starts once everything it uses exists
};

location at(const char* file, int line, const char* function) {
    location result;
    result.file = file;
    result.line = line;
    result.function = function;
    return result;
}

// Reads the name Linux keeps for one thread of this process, at most 15 characters. If the thread
// is gone the file does not open and the result is empty.
std::string kernelName(int id) {
    std::ifstream comm("/proc/self/task/" + std::to_string(id) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Plain counters are enough here: callbacks run on the thread that opens the scope, and the test
// reads them on that thread or after joining it.
class CountingObserver : public ThreadUtilities::IScopedThreadCallback {
public:
    void onStarted() override {
        ++started;
        // Taken inside the callback, to show that the new name is in place before observers are
        // told.
        nameAtStart = ThreadUtilities::getThreadName();
    }
    void onEnded() override { ++ended; }
    int started = 0;
    int ended = 0;
    std::string nameAtStart;
};

// Every test leaves the notifier as it found it: not initialised and without observers.
class ThreadUtilitiesTest : public ::testing::Test {
protected:
    // Also runs after tests that did not initialise the notifier, so deinitNotifier() has to
    // accept that state.
    void TearDown() override { ThreadUtilities::ScopedThreadName::deinitNotifier(); }
};

TEST_F(ThreadUtilitiesTest, NamesAreCutAt63AndTheKernelKeepsTheFirst15) {
    onFreshThread([] {
        const std::string name63(63, 'n');
        ThreadUtilities::setThreadName(name63);
        EXPECT_EQ(ThreadUtilities::getThreadName(), name63);

        // One character over the limit: the Y in place 64 is what gets cut.
        const std::string name64 = std::string(63, 'x') + "Y";
        ThreadUtilities::setThreadName(name64);
        EXPECT_EQ(ThreadUtilities::getThreadName(), std::string(63, 'x'));

        ThreadUtilities::setThreadName("AsyncQueue::RootLogger[doLog]");
        EXPECT_EQ(ThreadUtilities::getThreadName(), "AsyncQueue::RootLogger[doLog]");
        // The framework keeps all 29 characters, while the kernel keeps the first 15.
        EXPECT_EQ(kernelName(ThreadUtilities::gettid()), "AsyncQueue::Roo");
        // Another thread asking by id gets the full name too.
        EXPECT_EQ(ThreadUtilities::getThreadName(ThreadUtilities::getThreadId()), "AsyncQueue::RootLogger[doLog]");
    });
}

TEST_F(ThreadUtilitiesTest, ScopesNameTheThreadAfterTheLocation) {
    struct Case {
        const char* what;
        // A factory and not a finished scope, because a scope renames the thread that builds it
        // and so has to be built on the fresh thread.
        std::function<std::unique_ptr<ThreadUtilities::ScopedThreadName>()> make;
        std::string expected;
    } cases[] = {
        {"location", [] { return std::make_unique<ThreadUtilities::ScopedThreadName>(at("a/b/job.cc", 12, "run")); },
         "job.cc:12:run"},
        {"prefix", [] { return std::make_unique<ThreadUtilities::ScopedThreadName>("Q", at("a/b/job.cc", 12, "run")); },
         "Q:job.cc:12:run"},
        {"empty prefix",
         [] { return std::make_unique<ThreadUtilities::ScopedThreadName>("", at("a/b/job.cc", 12, "run")); },
         "job.cc:12:run"},
        {"backslashes",
         [] { return std::make_unique<ThreadUtilities::ScopedThreadName>(at("c:\\src\\net\\get.cc", 7, "fetch")); },
         "get.cc:7:fetch"},
        {"bare file", [] { return std::make_unique<ThreadUtilities::ScopedThreadName>(at("x.cc", 1, "f")); },
         "x.cc:1:f"},
        {"type",
         [] { return std::make_unique<ThreadUtilities::ScopedThreadName>(typeid(int), at("/p/t.cc", 3, "go")); },
         std::string("t.cc:3:<") + typeid(int).name() + ">go"},
        {"name and flag", [] { return std::make_unique<ThreadUtilities::ScopedThreadName>("plain", false); }, "plain"},
        // A location without a function leaves the name alone, at the start and at the end.
        {"no function", [] { return std::make_unique<ThreadUtilities::ScopedThreadName>(at("a.cc", 2, "")); },
         "before"},
        {"no file", [] { return std::make_unique<ThreadUtilities::ScopedThreadName>(at("", 2, "f")); }, "before"},
    };
    for (const auto& c : cases) {
        onFreshThread([&] {
            ThreadUtilities::setThreadName("before");
            {
                // Held in an inner block, so that the scope has ended and put the old name back
                // before the second check.
                auto scope = c.make();
                EXPECT_EQ(ThreadUtilities::getThreadName(), c.expected) << c.what;
            }
            EXPECT_EQ(ThreadUtilities::getThreadName(), "before") << c.what;
        });
    }
}

// A named thread (a completion thread taking one answer after another) shows its own name in
// the kernel through every scope; a thread without one (the HTTP library's pool) shows the
// scope's. The framework's queries answer the scope's name on both.
TEST_F(ThreadUtilitiesTest, ScopesLeaveANamedThreadsKernelNameAlone) {
    onFreshThread([] {
        // Naming the thread explicitly is what makes the scope below leave the kernel's name
        // alone; the second thread skips this step.
        ThreadUtilities::setThreadName("transport-done");
        {
            ThreadUtilities::ScopedThreadName scope(at("src/rest.cc", 9, "answer"));
            EXPECT_EQ(ThreadUtilities::getThreadName(), "rest.cc:9:answer");
            EXPECT_EQ(ThreadUtilities::getThreadName(ThreadUtilities::getThreadId()), "rest.cc:9:answer");
            EXPECT_EQ(kernelName(ThreadUtilities::gettid()), "transport-done");
        }
        EXPECT_EQ(ThreadUtilities::getThreadName(), "transport-done");
        EXPECT_EQ(kernelName(ThreadUtilities::gettid()), "transport-done");
    });
    onFreshThread([] {
        // This thread was given no name, so it carries the one inherited from its creator. That
        // name is read first, to compare with after the scope.
        const std::string before = kernelName(ThreadUtilities::gettid());
        {
            ThreadUtilities::ScopedThreadName scope(at("src/rest.cc", 9, "answer"));
            // rest.cc:9:answer has 16 characters, one more than the kernel keeps, so the last
            // letter is missing.
            EXPECT_EQ(kernelName(ThreadUtilities::gettid()), "rest.cc:9:answe");
        }
        EXPECT_EQ(kernelName(ThreadUtilities::gettid()), before);
    });
}

TEST_F(ThreadUtilitiesTest, NestedScopesNotifyOnceAndRestoreNamesInTurn) {
    auto observer = std::make_shared<CountingObserver>();
    // Registering before the notifier is initialised has no effect.
    ThreadUtilities::ScopedThreadName::registerCallback(observer);
    onFreshThread([] { ThreadUtilities::ScopedThreadName scope(at("a.cc", 1, "f")); });
    EXPECT_EQ(observer->started, 0);

    ThreadUtilities::ScopedThreadName::initNotifier();
    // The first registration was lost, so the observer has to be registered again now that the
    // notifier exists.
    ThreadUtilities::ScopedThreadName::registerCallback(observer);
    onFreshThread([&] {
        ThreadUtilities::setThreadName("idle");
        {
            ThreadUtilities::ScopedThreadName outer(at("src/outer.cc", 10, "outerFn"));
            EXPECT_EQ(observer->started, 1);
            EXPECT_EQ(observer->nameAtStart, "outer.cc:10:outerFn");
            {
                // Nested in a scope that has already notified, so started stays at 1; observers
                // hear only about the outermost scope of a thread.
                ThreadUtilities::ScopedThreadName inner(at("src/inner.cc", 20, "innerFn"));
                EXPECT_EQ(ThreadUtilities::getThreadName(), "inner.cc:20:innerFn");
                // Scopes that do not notify never fire, even outermost on another thread.
                ThreadUtilities::ScopedThreadName quiet("quiet", false);
            }
            // The scopes closed in reverse order: quiet gave the name back to inner, and inner to
            // outer.
            EXPECT_EQ(ThreadUtilities::getThreadName(), "outer.cc:10:outerFn");
            EXPECT_EQ(observer->ended, 0);
        }
        EXPECT_EQ(ThreadUtilities::getThreadName(), "idle");
    });
    // Three nested scopes led to a single pair of callbacks, sent when the outermost one opened
    // and closed.
    EXPECT_EQ(observer->started, 1);
    EXPECT_EQ(observer->ended, 1);

    onFreshThread([] { ThreadUtilities::ScopedThreadName quiet("quiet", false); });
    EXPECT_EQ(observer->started, 1);

    // Unregistering removes the one entry; deinit drops every registration.
    ThreadUtilities::ScopedThreadName::unRegisterCallback(observer);
    onFreshThread([] { ThreadUtilities::ScopedThreadName scope(at("a.cc", 1, "f")); });
    EXPECT_EQ(observer->started, 1);
    ThreadUtilities::ScopedThreadName::registerCallback(observer);
    // Initialising again starts with no observers, so the registration made just before is gone
    // and started stays at 1.
    ThreadUtilities::ScopedThreadName::deinitNotifier();
    ThreadUtilities::ScopedThreadName::initNotifier();
    onFreshThread([] { ThreadUtilities::ScopedThreadName scope(at("a.cc", 1, "f")); });
    EXPECT_EQ(observer->started, 1);
}

TEST_F(ThreadUtilitiesTest, AThrowingObserverDoesNotKeepTheNameFromComingBack) {
    struct Throwing : ThreadUtilities::IScopedThreadCallback {
        void onStarted() override { throw std::runtime_error("start"); }
        // The scope ends in a destructor, where an escaping exception would end the process, so it
        // has to be caught there and the name still restored.
        void onEnded() override { throw std::runtime_error("end"); }
    };
    auto observer = std::make_shared<Throwing>();
    ThreadUtilities::ScopedThreadName::initNotifier();
    ThreadUtilities::ScopedThreadName::registerCallback(observer);
    onFreshThread([] {
        ThreadUtilities::setThreadName("idle");
        { ThreadUtilities::ScopedThreadName scope(at("a.cc", 1, "f")); }
        EXPECT_EQ(ThreadUtilities::getThreadName(), "idle");
    });
}

TEST_F(ThreadUtilitiesTest, LocationScopesCarryTheHintAndOtherScopesClearIt) {
    onFreshThread([] {
        location carrying;
        {
            scoped_hint opened("000123", "join");
            // The location takes the hint that is active when it is made, so carrying still holds
            // 000123 after opened has ended.
            carrying = location::current("w.cc", 5, "work");
        }
        // The location's hint is the thread's for the scope, the earlier one comes back.
        scoped_hint earlier("000777", "before");
        {
            ThreadUtilities::ScopedThreadName scope(carrying);
            EXPECT_EQ(hint::getExternalInputHintId(), "000123");
        }
        EXPECT_EQ(hint::getExternalInputHintId(), "000777");
        { ThreadUtilities::ScopedThreadName scope("plain", true); }
        // A scope made from a plain name has no hint to bring along. It clears the thread's hint
        // and does not put it back, so 000777 is gone although earlier is still alive.
        EXPECT_EQ(hint::getExternalInputHintId(), "");
    });
}

TEST_F(ThreadUtilitiesTest, ThreadIdsAgreeAcrossTheirForms) {
    const ThreadUtilities::ThreadId self = ThreadUtilities::getThreadId();
    const int id = ThreadUtilities::gettid();
    // The other forms are all checked against this one number, the kernel's id for the calling
    // thread.
    EXPECT_GT(id, 0);
    EXPECT_EQ(ThreadUtilities::getUnixThreadId(self), id);
    EXPECT_EQ(ThreadUtilities::getPrimaryThreadId(), static_cast<unsigned>(id));
    EXPECT_EQ(ThreadUtilities::getThreadIdString(), std::to_string(id));
    // Lower-case hex with a 0x prefix and no padding: an id of 255 would read 0xff.
    std::ostringstream hex;
    hex << "0x" << std::hex << id;
    EXPECT_EQ(ThreadUtilities::getThreadIdHexString(), hex.str());
    EXPECT_EQ(ThreadUtilities::getThreadIdHexString(self), hex.str());

    std::atomic<int> otherId{0};
    // The id and the name are set before the thread parks, so both are settled once
    // waitUntilParked() answers true.
    ParkedThread other([&] {
        otherId = ThreadUtilities::gettid();
        ThreadUtilities::setThreadName("a rather long worker name");
    });
    ASSERT_TRUE(other.waitUntilParked());
    EXPECT_NE(otherId.load(), id);
    EXPECT_EQ(ThreadUtilities::getUnixThreadId(other.nativeHandle()), otherId.load());

    bool foundSelf = false;
    bool foundOther = false;
    // The process may have more threads than these two, so the list is searched for the known ids
    // and its size is not checked.
    for (const auto& entry : ThreadUtilities::getThreadIds()) {
        if (ThreadUtilities::getUnixThreadId(entry) == id) foundSelf = true;
        if (ThreadUtilities::getUnixThreadId(entry) == otherId.load()) {
            foundOther = true;
            EXPECT_EQ(ThreadUtilities::getThreadName(entry), "a rather long worker name");
            EXPECT_EQ(ThreadUtilities::getPosixThreadId(entry), other.nativeHandle());
        }
    }
    EXPECT_TRUE(foundSelf);
    EXPECT_TRUE(foundOther);
    // Released only after the list has been walked, as a finished thread would no longer be in it.
    other.release();

    // Only the own process is listed; a thread that does not exist has no name.
    EXPECT_TRUE(ThreadUtilities::getThreadIds(1).empty());
    // The number is far above the thread ids that Linux hands out, so it can't match a live thread
    // by chance.
    EXPECT_EQ(ThreadUtilities::getThreadName(ThreadUtilities::ThreadId({}, 0x7ffffff0, 0x7ffffff0)), "");
}

TEST_F(ThreadUtilitiesTest, ExecuteOnThreadRunsOnlyOnTheCallingThread) {
    int calls = 0;
    ThreadUtilities::executeOnThread(ThreadUtilities::getThreadId(), [&] { ++calls; });
    EXPECT_EQ(calls, 1);
    // The id matches, so the call is attempted, and the empty function throws in the caller.
    EXPECT_THROW(ThreadUtilities::executeOnThread(ThreadUtilities::getThreadId(), std::function<void()>()),
                 std::bad_function_call);

    ParkedThread other;
    ASSERT_TRUE(other.waitUntilParked());
    // The id is not the caller's, so the function is dropped: it is neither run here nor passed to
    // the parked thread.
    ThreadUtilities::executeOnThread(other.id(), [&] { ++calls; });
    // Joined before the counter is read, so a call made on the other thread would have been
    // counted by then.
    other.release();
    EXPECT_EQ(calls, 1);
}

TEST_F(ThreadUtilitiesTest, StackTracesOfTheOwnAndOfAnotherThread) {
    const std::string own = ThreadUtilities::getStackTrace(ThreadUtilities::getThreadId());
    EXPECT_FALSE(own.empty());
    EXPECT_EQ(own.back(), '\n');

    ParkedThread other;
    ASSERT_TRUE(other.waitUntilParked());
    // Twice: the hand-over buffer is reused. The target has 100 ms to react, which a busy
    // machine (or a sanitizer that defers signals) may miss now and then: try again.
    for (int round = 0; round < 2; ++round) {
        std::string trace;
        // An empty trace means that the target did not answer in time. With 100 ms for each of 50
        // attempts, a round gives up after about 5 seconds.
        for (int attempt = 0; attempt < 50 && trace.empty(); ++attempt)
            trace = ThreadUtilities::getStackTrace(other.id());
        EXPECT_FALSE(trace.empty()) << round;
        // More than two line breaks means at least three lines, which a thread waiting inside
        // nested calls should provide.
        EXPECT_GT(std::count(trace.begin(), trace.end(), '\n'), 2) << round;
    }
    other.release();

    // A thread that does not exist can not be signalled.
    EXPECT_EQ(ThreadUtilities::getStackTrace(ThreadUtilities::ThreadId({}, 0x7ffffff0, 0x7ffffff0)), "");
    // Signal 0 delivers nothing and only checks the target: non-zero for a thread that does not
    // exist, 0 for the calling thread.
    EXPECT_NE(ThreadUtilities::signal(ThreadUtilities::ThreadId({}, 0x7ffffff0, 0x7ffffff0), 0), 0);
    EXPECT_EQ(ThreadUtilities::signal(ThreadUtilities::getThreadId(), 0), 0);
    EXPECT_TRUE(ThreadUtilities::getAllThreadStackTrace(0).empty());
}

}  // namespace
