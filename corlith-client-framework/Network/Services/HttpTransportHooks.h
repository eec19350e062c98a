#pragma once

// The four replaceable functions through which every request of the request manager reaches
// the HTTP library, and their defaults. A host (or a test) may assign other functions of the
// same signatures before the requests that should use them are sent; nothing locks them.
// A replacement must hand each request's task to its completion exactly once, as the defaults
// do. The cancel hook runs on the cancelling thread under no lock of ours, and what it is
// handed may end the request there.

#include <functional>
#include <memory>

#include <cpprest/http_client.h>

#include "Core/Guid.h"

namespace network {

class HttpRequest;
struct DataTransferRequest;

using HttpResponseCompletion = std::function<void(pplx::task<web::http::http_response>)>;

using CasablancaHttpRequestFunc =
    std::function<void(std::shared_ptr<web::http::client::http_client>, const web::http::http_request&,
                       std::shared_ptr<pplx::cancellation_token_source>, const HttpRequest&, HttpResponseCompletion)>;
using CasablancaRawHttpRequestFunc =
    std::function<void(std::shared_ptr<web::http::client::http_client>, const web::http::http_request&,
                       std::shared_ptr<pplx::cancellation_token_source>, HttpResponseCompletion)>;
using CasablancaDownloadFunc = std::function<void(
    std::shared_ptr<web::http::client::http_client>, const web::http::http_request&,
    std::shared_ptr<pplx::cancellation_token_source>, const DataTransferRequest&, HttpResponseCompletion)>;
using CasablancaCancelFunc = std::function<void(const corlith::guid&, const std::function<void()>&)>;

// Send the request on the client under the source's token (none without a source) and pass
// the finished task, response or exception, to the completion, which runs as a continuation
// on a completion thread served first (`transport-done`, see TaskContinuations.h): it handles
// the answer and calls no caller code but through the request's CallerCalls; what it throws is
// logged and goes no further. The request records are not used.
void defaultCasablancaHttpRequestFunc(std::shared_ptr<web::http::client::http_client> client,
                                      const web::http::http_request& request,
                                      std::shared_ptr<pplx::cancellation_token_source> source, const HttpRequest&,
                                      HttpResponseCompletion completion);
void defaultCasablancaRawHttpRequestFunc(std::shared_ptr<web::http::client::http_client> client,
                                         const web::http::http_request& request,
                                         std::shared_ptr<pplx::cancellation_token_source> source,
                                         HttpResponseCompletion completion);
void defaultCasablancaDownloadFunc(std::shared_ptr<web::http::client::http_client> client,
                                   const web::http::http_request& request,
                                   std::shared_ptr<pplx::cancellation_token_source> source, const DataTransferRequest&,
                                   HttpResponseCompletion completion);
// Runs the cancellation work at once on the calling thread; an empty one throws
// std::bad_function_call. The id is not used.
void defaultCasablancaCancelFunc(const corlith::guid& requestId, const std::function<void()>& cancel);

namespace overrideable {
extern CasablancaHttpRequestFunc g_casablancaHttpRequestFunc;
extern CasablancaRawHttpRequestFunc g_casablancaRawHttpRequestFunc;
extern CasablancaDownloadFunc g_casablancaDownloadFunc;
extern CasablancaCancelFunc g_casablancaCancelFunc;
}  // namespace overrideable

}  // namespace network
