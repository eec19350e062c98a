#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Core/SourceLocation.h"
#include "Network/Interfaces/ILogContext.h"
#include "Network/Interfaces/NetworkCallbacks.h"

namespace web {
namespace json {
class value;
}
namespace http {
class http_response;
namespace client {
class http_client;
}  // namespace client
}  // namespace http
}  // namespace web

namespace pplx {
template <typename T>
class task;
}  // namespace pplx

namespace network {

class HttpRequest;
class RestResponse;
struct RequestServices;

// The answers of REST requests (and of uploads, whose 2xx answers read the same way): a
// successful answer's body by content type, and the status policy of every other answer with
// its error body, redirects and a proxy's 407. Made with the request services it calls; always
// owned by a std::shared_ptr (the request path's, the manager's): its continuations hold it
// until the answer is given. Callable from any thread; holds no lock of its own.
class RestAnswers : public ILogContext, public std::enable_shared_from_this<RestAnswers> {
public:
    using HttpClientPtr = std::shared_ptr<web::http::client::http_client>;
    using JsonTextCallback = std::function<void(const std::string&)>;
    // Re-sends a request in place of the attempt that got its answer (a followed redirect, a
    // proxy's 407 answered with credentials): the attempt ends without calling its callback,
    // and the new one answers the caller. At most once per attempt.
    using Resend = std::function<void(const HttpRequest&)>;

    explicit RestAnswers(std::shared_ptr<const RequestServices> services);
    RestAnswers(const RestAnswers&) = delete;
    RestAnswers& operator=(const RestAnswers&) = delete;

    // Turns a 2xx answer into a RestResponse for `callback`, called exactly once. JSON bodies are parsed once
    // they have arrived, where they arrived; "*/*" bodies are taken as bytes, text-like ones (text, XML, PEM chains,
    // octet streams) as text, others not read. Whatever the type, a body that did not arrive
    // whole is a failure: HandlingFailed (ResponseTooLarge past the limit, with the status),
    // never a success.
    template <typename Request>
    void handleHttpSuccessResponse(const std::string& contentType, const web::http::http_response& response,
                                   const Request& request, RestResponseFunction callback,
                                   JsonTextCallback jsonTextCallback, int64_t startTime,
                                   const corlith::source::location& location);
    // Calls the callback with the response; whatever it throws is logged at Warn and dropped.
    static void invokeResponseCallback(const RestResponseFunction& callback, const RestResponse& response);
    // True when the response may be retried: it says so, the request can still build a retry,
    // and it is no TLS failure.
    static bool shouldRetry(const RestResponse& response, const HttpRequest& request);

    // --- Unsuccessful answers (a status outside 200 to 299) ---

    // The status policy: 500 to 504 retriable with failure telemetry (and an endpoint failure
    // notice for 502, 504 and a 503 without a usable Retry-After); 301, 302, 307 and 308 follow
    // "location" by the redirect policy; 429 with a usable Retry-After answers at once with
    // that wait; 407 goes to handleProxyAuthRequired; every other status fails as it is.
    // `callback` is called exactly once, now or later, unless the request is re-sent through
    // `resend`; a sixth redirect throws too_many_redirects_exception.
    void handleHttpNotSuccessResponse(const HttpRequest& request, const web::http::http_response& response,
                                      const HttpClientPtr& client, RestResponseFunction callback, Resend resend,
                                      JsonTextCallback jsonTextCallback, int64_t sendTime,
                                      const corlith::source::location& location);

private:
    // The success's JSON body: parsed at once when it has arrived with the head, otherwise once
    // it arrives; finishJsonResponse parses it and answers. A parse that cannot be started
    // fails at once. Called with the thread named after `location` (the answer's handling
    // names it), which a later parse names again.
    template <typename Request>
    void startJsonResponse(const web::http::http_response& response, const Request& request,
                           RestResponseFunction callback, JsonTextCallback jsonTextCallback, int64_t startTime,
                           bool disconnected, const corlith::source::location& location);
    // The answer of a success whose body is not JSON, once all of the body has arrived (or
    // failed).
    template <typename Request>
    void answerArrivedBody(const std::string& contentType, const web::http::http_response& response,
                           const Request& request, const RestResponseFunction& callback, bool disconnected);
    template <typename Request>
    void finishJsonResponse(pplx::task<uint64_t>& arrived, const web::http::http_response& response,
                            const Request& request, std::vector<std::pair<std::string, std::string>> headers,
                            const std::string& trackingId, const RestResponseFunction& callback,
                            const JsonTextCallback& jsonTextCallback, int64_t startTime,
                            const corlith::source::location& location);

    void handleRedirect(const HttpRequest& request, const web::http::http_response& response,
                        RestResponseFunction callback, const Resend& resend, int64_t sendTime,
                        const corlith::source::location& location);
    // The failed response for `callback`: from the JSON error body, read on a continuation
    // (the request stays registered meanwhile), or at once from the status. A retriable one
    // carries the server's usable Retry-After.
    void handleJsonNotSuccessBody(const HttpRequest& request, const web::http::http_response& response,
                                  RestResponseFunction callback, JsonTextCallback jsonTextCallback, bool retriable,
                                  bool reportAlways, int64_t sendTime, const corlith::source::location& location);
    void finishJsonErrorBody(pplx::task<uint64_t>& arrived, const web::http::http_response& response,
                             const HttpRequest& request, uint16_t status,
                             const std::vector<std::pair<std::string, std::string>>& headers,
                             std::chrono::seconds retryAfter, const RestResponseFunction& callback,
                             const JsonTextCallback& jsonTextCallback, bool retriable, bool reportAlways,
                             int64_t sendTime, const corlith::source::location& location);
    // A 407: through a user-provided proxy, for an eligible request that has not timed out,
    // the proxy manager decides whether credentials are there for a new attempt (then the
    // request is re-sent) or not (NoProxyCredentials); it may refuse outright
    // (ProxyPromptRefused). Otherwise the 407 fails as it is.
    void handleProxyAuthRequired(const HttpRequest& request, const web::http::http_response& response,
                                 const HttpClientPtr& client, RestResponseFunction callback, Resend resend,
                                 int64_t sendTime, const corlith::source::location& location);
    void finishProxyAuthentication(bool credentialsAvailable, const HttpRequest& request,
                                   const std::string& proxyAddress, const std::string& proxyAuthenticate,
                                   bool hadChallenge, const RestResponseFunction& callback, const Resend& resend);
    // Where a redirect may take the credentials of a request: a service URL or a trusted domain.
    // A URL the predicate has not answered for sets `unanswered` (and counts as untrusted).
    bool isServiceOrTrustedUrl(const HttpRequest& request, const std::string& url, std::string& unanswered);

    const std::shared_ptr<const RequestServices> mServices;
};

}  // namespace network
