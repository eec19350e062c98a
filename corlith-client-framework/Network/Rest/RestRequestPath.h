#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Core/Guid.h"
#include "Core/SourceLocation.h"
#include "Network/Interfaces/ILogContext.h"
#include "Network/Interfaces/NetworkCallbacks.h"
#include "Network/Rest/RestRetries.h"

namespace web {
namespace http {
class http_request;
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
class RequestContext;
class RestAnswers;
class RestRequest;
class RestResponse;
class RestRetries;
struct RequestServices;

// The path of a REST request, in four steps: httpRestRequest wraps the RestRequest in an
// HttpRequest and registers it as outstanding until its final answer; the HttpRequest overload
// resolves the host and finds or makes the HTTP client; _httpRestRequest checks credentials
// and an open proxy prompt and renews the registration's cancellation source (a request
// cancelled by then ends there, unsent); _httpWebRequest builds the HTTP message and hands it
// to the transport. The answer comes back through the web-request continuation (response or
// exception to a RestResponse, body extraction by RestAnswers) and the REST response
// continuation (the completion policy, with RestRetries' waits), which calls the caller's
// callback exactly once, unless the manager has ended by then (untilFinalAnswer's gate drops
// it).
// Made with the request services it calls and the answers and retries it hands each answer
// to, which it holds; always owned by a std::shared_ptr (the manager's): every continuation
// holds it until its request ends. Callable from any thread; holds no lock of its own.
class RestRequestPath : public ILogContext, public std::enable_shared_from_this<RestRequestPath> {
public:
    using HttpClientPtr = std::shared_ptr<web::http::client::http_client>;

    RestRequestPath(std::shared_ptr<const RequestServices> services, std::shared_ptr<RestAnswers> answers,
                    std::shared_ptr<RestRetries> retries);
    RestRequestPath(const RestRequestPath&) = delete;
    RestRequestPath& operator=(const RestRequestPath&) = delete;

    // IHttpRequestManager::httpRestRequest.
    corlith::guid httpRestRequest(const RestRequest& request, const RestResponseCallback& callback,
                                  const corlith::source::location& location);
    // The entry of every re-send (retries, redirects, the repeat after a token refresh or a
    // proxy prompt): the request keeps its ids, counters and URLs.
    void httpRestRequest(const HttpRequest& request, const RestResponseFunction& callback,
                         const corlith::source::location& location);

private:
    struct WebRequestState;

    // The caller's callback behind its gate (ManagerEnd.h), holding the request's registration
    // until its final answer, which ends it; after a cancel that answer is the cancelled one.
    // Once the manager has ended the answer goes to no one.
    RestResponseFunction untilFinalAnswer(std::shared_ptr<RequestContext> context, RestResponseFunction callback);
    // The caller's callback, cheap to copy: a copy shares the one it wraps.
    static RestResponseFunction sharedCallback(RestResponseFunction callback);
    // The HttpRequest overload's steps for a record made once: every step of the attempt, and
    // its answer, hold this one.
    void send(const std::shared_ptr<const HttpRequest>& sent, const RestResponseFunction& callback,
              const corlith::source::location& location);
    // The same to the request's host URL, once the caller's predicate answered for it.
    void sendTo(const std::shared_ptr<const HttpRequest>& sent, const std::string& hostUri,
                const RestResponseFunction& callback, const corlith::source::location& location);
    void _httpRestRequest(const std::shared_ptr<const HttpRequest>& sent, const HttpClientPtr& client,
                          const RestResponseFunction& callback, const corlith::source::location& location);
    // Sets the request's JSON body (gzipped when asked, unless that fails) or generic body; the
    // size of an uncompressed body, 0 otherwise.
    uint64_t setRestPayload(web::http::http_request& message, const HttpRequest& request);
    // `callback` gets the attempt's answer (the REST response continuation); `callerCallback`,
    // the caller's own, goes with the request when the attempt hands it over to a new one.
    void _httpWebRequest(const std::shared_ptr<RequestContext>& context, const std::shared_ptr<const HttpRequest>& sent,
                         const HttpClientPtr& client, RestResponseFunction callback,
                         RestResponseFunction callerCallback, const corlith::source::location& location);
    // The web-request continuation: the transport's answer or exception to a RestResponse.
    void handleWebResponse(const std::shared_ptr<WebRequestState>& state, pplx::task<web::http::http_response>& task);
    // A status outside 200 to 299 whose body has arrived: the status policy, unless the body
    // passed the limit.
    void handleFailureStatus(const WebRequestState& state, const web::http::http_response& response, bool disconnected);
    // Ends the attempt with the exception being handled (`status`: the answer's, 0 before its head
    // came): too large when the body passed the limit, else by its kind.
    void failWebRequest(const WebRequestState& state, uint16_t status, bool disconnected);
    void handleWebRequestFailure(const WebRequestState& state, bool disconnected);
    // The answer whose body passed the limit: too large, with its `status` (0 before its head
    // came), final.
    void answerTooLarge(const WebRequestState& state, uint16_t status, bool disconnected);
    // The REST response continuation: the completion policy for one attempt's response.
    // The re-send of a retry or of the repeat after a refresh, through this path.
    RestRetries::Resend resend();
    void handleRestResponse(const HttpRequest& request, const std::string& proxyAddress,
                            const RestResponseFunction& callback, const RestResponse& response,
                            const corlith::source::location& location);

    const std::shared_ptr<const RequestServices> mServices;
    const std::shared_ptr<RestAnswers> mAnswers;
    const std::shared_ptr<RestRetries> mRetries;
};

}  // namespace network
