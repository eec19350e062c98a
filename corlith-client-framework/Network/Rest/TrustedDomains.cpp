/*
 * Settles the trusted-domain answers for two URLs on a copy of the request and passes that copy to
 * the continuation, either before returning or later from a queued task.
 */
#include "Network/Rest/TrustedDomains.h"

#include <utility>

#include "HttpTransport/CompletionLanes.h"
#include "Network/Interfaces/NetworkHelpers.h"
#include "Network/Requests/HttpRequest.h"
#include "Network/Services/ManagerEnd.h"

namespace network {

void TrustedDomains::answerThen(const std::shared_ptr<const ManagerEnd>& end, const HttpRequest& request,
                                const std::string& url, const std::string& other, Then then) {
    // A shared copy, because the queued task can outlive the `request` reference.
    auto answered = std::make_shared<HttpRequest>(request);
    if (answered->answerTrustedDomains(url, other)) {
        then(answered);
        return;
    }
    transport::run_caller_code([end, answered, url, other, then = std::move(then)] {
        // Tested when the task runs, so an end that came while it was queued also drops `then`.
        if (end && end->ended()) return;
        callLoggingExceptions([&] {
            // The ordinary lane: asked here.
            answered->answerTrustedDomains(url, other);
            then(answered);
        });
    });
}

}  // namespace network
