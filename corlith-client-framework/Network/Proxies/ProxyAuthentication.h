#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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

class ProxyManager;

// What requests ask of the proxy manager: the proxy for a URL, its credentials and prompt, the
// authentication scheme a proxy asked for, and a reset after a failure. Each is best effort: a
// proxy manager that is missing or throws changes no request's outcome (a look-up then finds no
// proxy, a prompt is refused). Callable from any thread. Always owned by a std::shared_ptr
// (the request services').
class ProxyAuthentication : public ILogContext, public std::enable_shared_from_this<ProxyAuthentication> {
public:
    ProxyAuthentication(std::string logContext, std::shared_ptr<ProxyManager> proxyManager);
    ProxyAuthentication(const ProxyAuthentication&) = delete;
    ProxyAuthentication& operator=(const ProxyAuthentication&) = delete;

    // The proxy address for `url` (empty: none), handed to `completion` possibly later and on
    // the proxy manager's thread.
    void lookUpProxy(const std::string& url, std::function<void(const std::string&)> completion,
                     const corlith::source::location& location);
    // The user name and the enciphered password held for the proxy; empty when none is held
    // (or the proxy manager cannot be asked).
    std::pair<std::string, corlith::encrypted_corlith_string> proxyCredentials(const std::string& proxyAddress);
    bool isProxyPromptOpen(const std::string& proxyAddress);
    // Asks whether a repeat through the proxy may carry credentials; `answer` gets the decision
    // later, on the proxy manager's thread. False (refused, `answer` never called) when nothing
    // could be asked. The answer waits here, not in the proxy manager: a prompt may stay open
    // for as long as the user leaves it, beyond the request manager, and an answer holds its
    // request's work (whose services hold the proxy manager).
    bool askForProxyCredentials(const std::string& proxyAddress, const std::string& proxyAuthenticate,
                                bool hadCredentials, std::function<void(bool)> answer,
                                const corlith::source::location& location);
    // Lets go of every answer still waiting, uncalled (at the request manager's end).
    void dropWaitingAnswers();
    void recordProxyAuthScheme(const std::string& scheme, const web::http::client::http_client_config& config);
    void resetProxyIfNeeded(const std::string& url, const std::string& proxyAddress, int errorCode);

private:
    // The waiting answer, taken by the one that ends it; empty when it was taken already.
    std::function<void(bool)> takeWaitingAnswer(uint64_t id);

    const std::shared_ptr<ProxyManager> mProxyManager;
    std::mutex mMutex;
    std::map<uint64_t, std::function<void(bool)>> mWaitingAnswers;
    uint64_t mLastAnswer = 0;
};

}  // namespace network
