#pragma once

#include <functional>

namespace corlith {
class Result;
}

namespace network {

// A source of one kind of access token: the credential (ICredential) that the credential
// broker gives. An implementation overrides only the two operations below.
class IAuthTokenRequester {
public:
    virtual ~IAuthTokenRequester() = default;

    virtual bool hasToken() = 0;
    // Asks for a fresh token and calls `completion` once with the outcome, possibly later
    // and on another thread.
    virtual void refreshToken(const std::function<void(const corlith::Result&)>& completion) = 0;

    // Whether it can authorise a request now.
    bool isAvailable() { return hasToken(); }
    void refresh(const std::function<void(const corlith::Result&)>& completion) { refreshToken(completion); }
};

using ICredential = IAuthTokenRequester;

}  // namespace network
