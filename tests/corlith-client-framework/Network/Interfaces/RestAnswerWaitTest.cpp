// A caller that waits for its answer on its own thread: the step that ends a request it set up
// runs on that thread while it waits, and where it would have run otherwise (the completion
// lane served first) whenever it does not wait, so that a caller that stops waiting delays no
// step of the manager's; nothing handed to a wait is lost when the wait ends.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <pplx/pplxtasks.h>

#include "Core/ThreadUtilities.h"
#include "HttpTransport/CompletionLanes.h"
#include "Network/Interfaces/RestAnswerWait.h"
#include "Network/Interfaces/RestResponse.h"
#include "Network/Interfaces/TaskContinuations.h"
#include "Network/Interfaces/WaitingThread.h"
#include "platform/system/Thread.h"
#include "tests/support/WaitUntil.h"

namespace {

using network::RestAnswerWait;
using network::RestResponse;
using network::transport::lane;

// Where the step that ended a task ran.
struct Ran {
    std::atomic<int> threadId{0};
    std::atomic<lane> where{lane::io};
    // The kernel's name and the framework's while the step ran under a name of its own, as the
    // manager's handling of an answer does; written before `done`.
    std::string kernelName;
    std::string workName;
    std::atomic<bool> done{false};
};

std::string kernelThreadName() {
    std::ifstream comm("/proc/self/task/" + std::to_string(platform::thread::currentId()) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// The antecedent task, ended from a thread of the test's own.
struct Exchange {
    pplx::task_completion_event<int> ended;
    pplx::task<int> task{ended};
};

TEST(RestAnswerWaitTest, TheStepThatEndsARequestRunsOnTheCallersThreadOnlyWhileItWaits) {
    struct Case {
        const char* name;
        // Whether a wait is alive on the caller's thread when the step is set up.
        bool waitAtSetUp;
        // Whether the caller waits when the exchange ends.
        bool waitingAtEnd;
        bool onCallersThread;
    };
    const Case cases[] = {
        {"set up by a waiting caller, ended while it waits", true, true, true},
        {"set up by a waiting caller, ended while it does something else", true, false, false},
        {"set up by a thread without a wait", false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int caller = platform::thread::currentId();
        const std::string callersKernelName = kernelThreadName();
        Exchange exchange;
        Ran ran;
        std::optional<RestAnswerWait> wait;
        if (c.waitAtSetUp) wait.emplace();
        network::whenEnded(exchange.task, [&ran](pplx::task<int> done) {
            done.get();
            ThreadUtilities::ScopedThreadName named(corlith::source::location::current("step.cc", 7, "answer"));
            ran.kernelName = kernelThreadName();
            ran.workName = ThreadUtilities::getThreadName();
            ran.threadId = platform::thread::currentId();
            ran.where = network::transport::current_lane();
            ran.done = true;
        });
        if (!wait) wait.emplace();
        // The answer the caller waits for comes after the step, as a request's callback does.
        const std::function<void(const RestResponse&)> answer = wait->callback();
        const std::shared_ptr<network::WaitingThread> callersThread = network::WaitingThread::thisThread(nullptr);
        std::thread ender([&] {
            if (c.waitingAtEnd) {
                ASSERT_TRUE(testsupport::waitUntil([&] { return callersThread->waits(); }));
            }
            exchange.ended.set(1);
            ASSERT_TRUE(testsupport::waitUntil([&] { return ran.done.load(); }));
            answer(RestResponse::success(200));
        });
        if (!c.waitingAtEnd) {
            ASSERT_TRUE(testsupport::waitUntil([&] { return ran.done.load(); }));
        }
        const std::optional<RestResponse> got = wait->waitFor(std::chrono::seconds(20));
        ender.join();
        ASSERT_TRUE(got.has_value()) << "the answer never came";
        EXPECT_EQ(got->httpStatusCode(), 200);
        EXPECT_EQ(ran.workName, "step.cc:7:answer");
        if (c.onCallersThread) {
            EXPECT_EQ(ran.threadId.load(), caller);
            EXPECT_EQ(ran.where.load(), lane::other);
            // The caller's thread keeps the name its maker gave it where tools show it.
            EXPECT_EQ(ran.kernelName, callersKernelName);
        } else {
            EXPECT_NE(ran.threadId.load(), caller);
            EXPECT_EQ(ran.where.load(), lane::first) << "the manager's step left the lane served first";
        }
    }
}

// The I/O thread's side: what it hands over while the caller sleeps in its wait runs on the
// caller's thread when it wakes; after that, and before the caller ever waited, it goes
// where it would go without one.
TEST(RestAnswerWaitTest, NothingHandedToAWaitIsLostAndNothingIsHandedOutsideOne) {
    // Records what reached it, and runs nothing.
    class Elsewhere : public pplx::scheduler_interface {
    public:
        void schedule(pplx::TaskProc_t, void* param) override { reached.push_back(param); }
        std::vector<void*> reached;
    };
    auto elsewhere = std::make_shared<Elsewhere>();
    auto thread = std::make_shared<network::WaitingThread>(elsewhere);
    std::vector<int> ran;
    auto step = [](void* param) { static_cast<std::vector<int>*>(param)->push_back(1); };
    std::vector<int> before;
    thread->schedule(step, &before);
    ASSERT_EQ(elsewhere->reached.size(), 1u) << "a step was handed to a thread that did not wait";
    EXPECT_TRUE(before.empty());

    thread->open();
    std::thread io([&] { thread->schedule(step, &ran); });
    io.join();
    EXPECT_TRUE(ran.empty());
    thread->close();
    EXPECT_EQ(ran.size(), 1u) << "what was handed while the caller waited never ran";
    EXPECT_EQ(elsewhere->reached.size(), 1u);

    thread->schedule(step, &ran);
    EXPECT_EQ(elsewhere->reached.size(), 2u) << "a step was handed to a wait that had ended";
    EXPECT_EQ(ran.size(), 1u);
}

TEST(RestAnswerWaitTest, AnAnswerThatComesLateFindsTheWaitGone) {
    std::function<void(const RestResponse&)> late;
    {
        RestAnswerWait wait;
        late = wait.callback();
        EXPECT_FALSE(wait.waitFor(std::chrono::milliseconds(20)).has_value());
    }
    std::thread answering([&] { late(RestResponse::success(200)); });
    answering.join();
}

}  // namespace
