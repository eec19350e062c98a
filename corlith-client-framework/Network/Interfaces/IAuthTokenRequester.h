#pragma once

#include <functional>

namespace corlith {
class Result;
}

namespace network {

// A source of one kind of access token.
class IAuthTokenRequester {
public:
    virtual ~IAuthTokenRequester() = default;

    virtual bool hasToken() = 0;
    // Asks for a fresh token and calls `completion` once with the outcome, possibly later
    // and on another thread.
    virtual void refreshToken(const std::function<void(const corlith::Result&)>& completion) = 0;
};

}  // namespace network
