#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Core/CoreFrameworkCallbackDefault.h"
#include "Core/Handle.h"
#include "Core/SourceLocation.h"
#include "Core/SystemProxyInfo.h"
#include "Network/Interfaces/CallerFunction.h"
#include "Network/Proxies/ProxyStatusManager.h"
#include "Utilities/EncryptedString.h"

class ICoreFramework;

namespace web {
namespace http {
namespace client {
class http_client_config;
}
}  // namespace http
}  // namespace web

namespace network {

class TaskManager;

// Tells the request manager which proxy a request to a URL goes through. It asks the host's
// client for the system proxy of the address (ICorlithClient::getSystemProxyInfo, through the
// core framework), caches every answer by normalised lookup address and priority, hands out
// one proxy of an answer at a time and moves on to the next one when a request through the
// current one fails in one of the fail-over conditions (isProxyFailoverError). An empty proxy
// address means a direct connection.
//
// Threads: any. One mutex guards all state; it is never held while the client is asked,
// while a caller's callback runs or while work is posted, so a callback or a client that
// calls back into the manager does not deadlock. Every change of an answer (a proxy, the
// credentials, a prompt, the configuration's readiness) moves generation() on. Asynchronous steps run as tasks of the task
// manager; they hold the manager weakly and do nothing once it is gone.
//
// The same object keeps the credentials of each proxy (by proxy key, normalizeProxyAddress),
// answers the request waiting on a credential prompt, and keeps the credentials the user chose
// to save in the core framework's settings under "proxy_crendential_store" (read once, after
// the configuration is ready; saves made before that wait for onLoginComplete).
//
// Must be owned by a shared pointer before init and before any asynchronous operation.
class ProxyManager : public ProxyStatusManager,
                     public std::enable_shared_from_this<ProxyManager>,
                     public CoreFrameworkCallbackDefault {
public:
    // Asks the user for the credentials of a proxy, given the proxy's key: caller code, run on the
    // ordinary lane (it may wait for its user), never where the manager's own steps run.
    using PromptFunction = CallerFunction<void(const std::string& proxyKey)>;
    using ProxyCallback = std::function<void(const std::string& proxyAddress)>;
    // A user name and its password; both empty for none.
    using Credentials = std::pair<std::string, corlith::encrypted_corlith_string>;

    // What the manager knows of one proxy's authentication.
    struct ProxyAuthenticationContext {
        // The answer callback of the request that opened the prompt; empty otherwise.
        std::function<void(bool)> callback;
        Credentials credentials;
        bool isBeingPrompted = false;
        // Included in the stored credentials.
        bool saveCredentials = false;
    };
    using ContextMap = std::map<std::string, ProxyAuthenticationContext>;

    static constexpr const char* kCredentialStoreKey = "proxy_crendential_store";

    // Without a task manager the manager makes its own, named "ProxyManager".
    ProxyManager(const corlith::handle<ICoreFramework>& coreFramework, PromptFunction promptFunction,
                 std::shared_ptr<TaskManager> taskManager);
    ~ProxyManager() override;

    // Registers the manager for the core framework's events. Throws
    // corlith::expired_reference_exception when the core framework is gone.
    void init();
    // true marks the configuration ready, for good; false changes nothing.
    void onConfigReady(bool success) override;
    bool isConfigReady();

    // Lookup.
    // Calls `callback` once with the proxy address for the URL ("" for none): at once, on the
    // calling thread, for an empty URL or a cached answer; otherwise later from a task that
    // asks the client. An empty callback is never called. When the lookup cannot run (the
    // task manager is stopped or cancels the task) the callback gets "" (go direct) rather
    // than never hearing back; once the manager is gone nothing is called. A callback that
    // throws: see tryCallFunc; on the immediate paths the exception reaches the caller.
    void getWebProxyAddress(const std::string& url, const ProxyCallback& callback, ProxyPriority priority,
                            const corlith::source::location& location);
    // The same answer on the calling thread, at Normal priority (asks the client on a miss).
    std::string getWebProxyAddressSync(const std::string& url);
    // The cached current proxy (marked used), or none for an empty URL or a miss.
    std::optional<ProxyEntry> getCached(const std::string& url, ProxyPriority priority);
    // Asks the client and caches its answer; "" with the cache untouched when the core
    // framework, the client or the lookup fails (Warn line).
    std::string _getWebProxyAddressFromPlatform(const std::string& url, ProxyPriority priority);
    // A copy of the client's last answer, whole.
    Proxy::SystemProxyInfo getSystemProxyInfo();

    // Cache maintenance.
    // After a request to `lookupAddress` through `proxyAddress` failed with `errorCode`: in a
    // fail-over condition, moves the lookup's record to its next proxy, or drops the record
    // when it has no other proxy (or the next one is the proxy that failed), so that the next
    // lookup asks the client again. A second failure reported before the next proxy was handed
    // out changes nothing. Other codes change nothing.
    void resetProxyIfNeeded(const std::string& lookupAddress, const std::string& proxyAddress, int32_t errorCode);
    static bool isProxyResetErrorCode(int32_t errorCode);
    // "" empties the cache; otherwise keeps only the records whose current proxy is the
    // normalised form of `proxyToKeep`.
    void clearCache(const std::string& proxyToKeep);
    // Re-examines every cached lookup against the client, one lookup per task; a newer
    // refresh makes the steps of an older one stop.
    void refresh();
    // One step of a refresh.
    void refresh(int64_t stamp, ProbeMap probeIds, RecordMap records);
    // Later, from a task, tells `callback` (which must not be empty) whether any cached answer
    // differs from the client's present one, where caller code runs. Not called when the task
    // cannot run or the manager is gone.
    void hasProxyChanged(CallerFunction<void(bool)> callback);
    bool _hasProxyChanged();
    // Empties the cache and, unless the flag "disable-clear-system-proxy-cache" is set, asks
    // the client to drop its own proxy cache. Throws when the core framework is gone or its
    // feature flags cannot be read (after the cache was emptied).
    void clearSystemProxyCache();

    // Authentication schemes.
    // Records the scheme a proxy asked for; an empty scheme records "noauth" for a request
    // through a user-provided proxy and "none" otherwise.
    void addWebProxyAuthScheme(const std::string& scheme, const web::http::client::http_client_config& config);
    std::set<std::string> getWebProxyAuthSchemes();

    // Credentials.
    // After a proxy answered 407 (`proxyAuthenticate` is its offer, `hadCredentials` whether the
    // failed attempt carried credentials): whether the manager answers. False when it does not
    // (an empty address, a prompt for the proxy already open, a failure while deciding, a
    // prompt function that threw); `answer` is then not called now. Otherwise true, and `answer`
    // gets true to send the request again with the proxy's credentials, or false to give up:
    // - a scheme nobody may be asked for: false at once;
    // - credentials held that the failed attempt did not carry: true at once;
    // - otherwise (none held, or the ones sent were refused) the proxy is marked as being
    //   prompted, the prompt function is called with its key, and `answer` waits for
    //   setProxyCredentials; without a prompt function nobody can be asked: false at once and
    //   nothing is marked.
    // `answer` is called on the calling thread or setProxyCredentials', never with the lock held.
    bool proxyAuthenticationRequired(const std::string& proxyAddress, const std::string& proxyAuthenticate,
                                     bool hadCredentials, const std::function<void(bool)>& answer,
                                     const corlith::source::location& location);
    // Whether a credential prompt is open for the proxy.
    bool isProxyAuthenticationBeingPrompted(const std::string& proxyAddress);
    // The keys of the proxies with an open prompt, in key order.
    std::vector<std::string> getProxiesBeingPrompted();
    // The proxy's credentials; an empty pair when none are known or a prompt is open. Loads the
    // stored credentials first (once); throws corlith::expired_reference_exception when that
    // needs the core framework and it is gone.
    Credentials getProxyCredentials(const std::string& proxyAddress);
    // Keeps the proxy's credentials, or with an empty pair forgets the proxy, closes its prompt
    // and calls the request waiting on it with true (try again), on the calling thread, without
    // the lock. With `save` the credentials join the store; clearing or replacing saved ones
    // takes them out of it. The store is written at once when the configuration is ready,
    // else at onLoginComplete.
    void setProxyCredentials(const std::string& proxyAddress, const Credentials& credentials, bool save,
                             const corlith::source::location& location);
    // Writes a save that waited for the configuration, once the configuration is ready.
    void onLoginComplete();

    // The stored form: a JSON object of proxy keys, each {"username", "password"}, holding the
    // contexts marked for saving ("{}" when there is none).
    static std::string serialiseCredentials(const ContextMap& contexts);
    // The contexts of a stored form; members without both texts are skipped, an unreadable form
    // gives what was read before the fault (Error line).
    static ContextMap deserialiseCredentials(const std::string& text);

private:
    // With the mutex held: merges the stored credentials into the contexts, once, after the
    // configuration is ready.
    void _loadCachedCredentials();
    // With the mutex held: writes the stored form of the contexts.
    void saveCredentialsLocked();

    // Answers the callback on the caller's thread, or from a task after asking the client.
    void lookUpLater(const std::string& url, const ProxyCallback& callback, ProxyPriority priority,
                     const corlith::source::location& location);
    void postRefreshStep(int64_t stamp, ProbeMap probeIds, RecordMap records);

    ContextMap mContexts;
    bool mCredentialsLoaded = false;
    std::atomic<bool> mCredentialsSavePending{false};
    // The prompt behind its gate.
    std::function<void(const std::string&)> mPromptFunction;
    std::atomic<int64_t> mRefreshStamp{0};
    corlith::handle<ICoreFramework> mCoreFramework;
    Proxy::SystemProxyInfo mLastSystemProxyInfo;
    std::set<std::string> mAuthSchemes;
    bool mConfigReady = false;
    std::shared_ptr<TaskManager> mTaskManager;
};

// The key of a proxy's credentials: without one trailing "/", with "http://" in front unless it
// begins with "http://" or "https://", and with ":80" appended when it then holds exactly one
// ":" (whatever the scheme). An empty address stays empty.
std::string normalizeProxyAddress(const std::string& address);

// The key of a lookup: the URL's lower-case scheme and host followed by "/", so that
// addresses differing only in case, user information, port, path, query or fragment share a
// cache entry. An address that does not parse stays as it is.
std::string normalizeLookupAddress(const std::string& address);

// Callback wrappers. Each does nothing for an empty function; otherwise it runs the function
// on the calling thread. An exception from the function leaves as std::runtime_error
// "<what> at <caller's location> invoked at <manager's location>" ("Unknown Exception at ..."
// for a non-standard one).
void tryCallFunc(const std::function<void()>& function, const corlith::source::location& callerLocation,
                 const corlith::source::location& managerLocation);
void callProxyFunc(const std::function<void(const std::string&)>& function, const std::string& value,
                   const corlith::source::location& callerLocation, const corlith::source::location& managerLocation);
void callProxyAuthCallback(const std::function<void(bool)>& function, bool value,
                           const corlith::source::location& callerLocation,
                           const corlith::source::location& managerLocation);
void callProxyAuthCallbackFunction(const std::function<void(const std::string&)>& function, const std::string& value,
                                   const corlith::source::location& callerLocation,
                                   const corlith::source::location& managerLocation);

}  // namespace network
