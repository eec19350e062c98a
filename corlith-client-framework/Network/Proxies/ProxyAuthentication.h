#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "Core/SourceLocation.h"
#include "Network/Interfaces/ILogContext.h"
#include "Utilities/EncryptedString.h"

namespace web {
namespace http {
namespace client {
class http_client_config;
}
}  // namespace http
}  // namespace web

namespace network {

class OutstandingRequests;
class ProxyManager;
struct WaitingRequest;

// What requests ask of the proxy manager: the proxy for a URL, its credentials and prompt, the
// authentication scheme a proxy asked for, and a reset after a failure. Each is best effort: a
// proxy manager that is missing or throws changes no request's outcome (a look-up then finds no
// proxy, a prompt is refused). A request that waits for the proxy manager (a look-up, a prompt)
// waits through here alone, and its wait is parked in the outstanding-request table under its
// cancellation id: a cancel or the shutdown answers it at once, and the proxy manager's late
// answer then finds nothing (what it keeps holds nothing of the request). Callable from any
// thread.
class ProxyAuthentication : public ILogContext {
public:
    ProxyAuthentication(std::string logContext, std::shared_ptr<ProxyManager> proxyManager,
                        std::shared_ptr<OutstandingRequests> outstanding);
    ProxyAuthentication(const ProxyAuthentication&) = delete;
    ProxyAuthentication& operator=(const ProxyAuthentication&) = delete;

    // The proxy address for `url` (empty: none), handed to `completion` possibly later and on
    // the proxy manager's thread, unless a cancel of `waiting` (or the shutdown) answered the
    // request first.
    void lookUpProxy(const std::string& url, const WaitingRequest& waiting,
                     std::function<void(const std::string&)> completion, const corlith::source::location& location);
    // The proxy manager's generation (ProxyManager::generation; 0 without a proxy manager): what
    // a look-up and proxyCredentials answered after it said a value, they answer while it says
    // the same.
    uint64_t generation() const;
    // The user name and the enciphered password held for the proxy; empty when none is held
    // (or the proxy manager cannot be asked).
    std::pair<std::string, corlith::encrypted_corlith_string> proxyCredentials(const std::string& proxyAddress);
    bool isProxyPromptOpen(const std::string& proxyAddress);
    // Asks whether a repeat through the proxy may carry credentials; `answer` gets the decision
    // later, on the proxy manager's thread, unless a cancel of `waiting` (or the shutdown)
    // answered the request first. When nothing could be asked (no proxy manager, a prompt for
    // the proxy open already, a prompt that could not be opened) `refused` is called instead,
    // unless a cancel answered first. The proxy manager is asked where caller code may run (the
    // prompt is a caller's function, whose failure fails the request): in place there, else on
    // the ordinary lane, and the step that asks goes on meanwhile. A prompt may stay open for as
    // long as the user leaves it, beyond the request manager: what the proxy manager keeps of it
    // holds nothing of the request once the wait ended.
    void askForProxyCredentials(const std::string& proxyAddress, const std::string& proxyAuthenticate,
                                bool hadCredentials, const WaitingRequest& waiting, std::function<void(bool)> answer,
                                std::function<void()> refused, const corlith::source::location& location);
    void recordProxyAuthScheme(const std::string& scheme, const web::http::client::http_client_config& config);
    void resetProxyIfNeeded(const std::string& url, const std::string& proxyAddress, int errorCode);

private:
    const std::shared_ptr<ProxyManager> mProxyManager;
    const std::shared_ptr<OutstandingRequests> mOutstanding;
};

}  // namespace network
