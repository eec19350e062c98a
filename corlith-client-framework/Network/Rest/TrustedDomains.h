#pragma once

#include <functional>
#include <memory>
#include <string>

namespace network {

class HttpRequest;
class ManagerEnd;

// Where the caller's trusted-domain predicate (RestRequest::allowRedirectToTrustedDomain) is asked
// about a URL a request meets after it was made: a retry's, a redirect's target. It is caller
// code, so a step served first never asks it (the step and every request's clock behind it would
// wait for it): the step hands the rest of its work to the ordinary lane, where the predicate is
// asked and the work goes on. A request whose URLs were all answered (as a rule: asked on the
// caller's thread while it was made) pays nothing.
class TrustedDomains {
public:
    using Then = std::function<void(const std::shared_ptr<const HttpRequest>&)>;

    // Goes on with `request` once the predicate answered for `url` and `other`: here, with a copy
    // holding the answers, when caller code may run here; else on the ordinary lane, and not at
    // all once the manager has ended (the request ends there, quietly, as its steps do then).
    static void answerThen(const std::shared_ptr<const ManagerEnd>& end, const HttpRequest& request,
                           const std::string& url, const std::string& other, Then then);
};

}  // namespace network
