#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "Network/Interfaces/NetworkCallbacks.h"
#include "Network/Interfaces/RestResponse.h"

namespace network {

class WaitingThread;

// One REST answer waited for on the thread that made the request, as a caller that cannot go
// on without it does:
//
//   RestAnswerWait wait;
//   manager.httpRestRequest(request, wait.callback(), CORLITH_LOCATION);
//   std::optional<RestResponse> answer = wait.waitFor(std::chrono::seconds(20));
//
// While the thread waits, the manager's handling of the answer (and so the callback) runs on
// it rather than on a completion thread that then wakes it. A request sent on a kept-alive
// connection is read by the thread itself: it sleeps on the connection's socket, and the
// answer wakes it alone, once (WaitingThread.h); one on a new connection wakes the I/O thread,
// which hands the answer's handling over. Requests the thread makes while a wait is alive are
// handled so; one re-sent later from another thread (a delayed retry, after a token refresh)
// is handled on the completion threads as any other, and its answer wakes the waiting thread
// from there. While the thread does not wait, nothing is handed to it. A request's answer is
// read by the thread only while it sleeps in waitFor: one that came while the thread did
// something else first (or never calls waitFor) is read by the I/O thread as it comes.
// Made, used and destroyed on one thread; the callback may be called on any, once (a second
// answer is dropped), also after the wait has gone.
class RestAnswerWait {
public:
    RestAnswerWait();
    ~RestAnswerWait();
    RestAnswerWait(const RestAnswerWait&) = delete;
    RestAnswerWait& operator=(const RestAnswerWait&) = delete;

    // The callback to hand the request: the caller's own function, which the request manager
    // takes in as any other.
    std::function<void(const RestResponse&)> callback() const;
    // The answer, once it came; nothing when `most` passed before it did. What was handed to
    // the thread meanwhile has run when it returns.
    std::optional<RestResponse> waitFor(std::chrono::steady_clock::duration most);

private:
    struct Answer;

    const std::shared_ptr<WaitingThread> mThread;
    const std::shared_ptr<Answer> mAnswer;
};

}  // namespace network
