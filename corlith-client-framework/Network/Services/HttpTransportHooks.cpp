/*
 * Default transport hooks and the replaceable function objects that start out holding them. The
 * three request hooks differ only in signature and share one send path, which starts the request
 * and attaches the completion to the resulting task. The cancel hook just runs the work it is
 * given.
 */
#include "Network/Services/HttpTransportHooks.h"

#include <exception>

#include "Core/LogMacros.h"
#include "HttpTransport/Transport.h"
#include "Network/Interfaces/HttpMessageHelpers.h"
#include "Network/Interfaces/TaskContinuations.h"

namespace network {
namespace {

// `client` is dereferenced without a check, so it must not be null; `source` may be.
void send(const std::shared_ptr<web::http::client::http_client>& client, const web::http::http_request& request,
          const std::shared_ptr<pplx::cancellation_token_source>& source, HttpResponseCompletion completion) {
    // Without a source the token is none(), which can never be cancelled, so such a request ends
    // only by a response or a failure.
    const pplx::cancellation_token token = source ? source->get_token() : pplx::cancellation_token::none();
    whenEnded(transport::request(*client, request, token),
              [completion = std::move(completion)](pplx::task<web::http::http_response> task) {
                  try {
                      // A failed or cancelled request arrives here too: its exception stays inside
                      // the task and is thrown when the completion calls get(), so a completion
                      // that does not catch it ends in the handlers below.
                      completion(task);
                  } catch (const std::exception& e) {
                      CORLITH_LOG_ERROR("Exception thrown by an HTTP completion: " << e.what());
                  } catch (...) {
                      CORLITH_LOG_ERROR("Unknown exception thrown by an HTTP completion");
                  }
                  // Both handlers fall through to this, so it runs whether or not the completion
                  // threw or ever looked at the task. pplx treats a task exception that nobody
                  // observed as fatal.
                  dropOutcome(task);
              });
}

}  // namespace

void defaultCasablancaHttpRequestFunc(std::shared_ptr<web::http::client::http_client> client,
                                      const web::http::http_request& request,
                                      std::shared_ptr<pplx::cancellation_token_source> source, const HttpRequest&,
                                      HttpResponseCompletion completion) {
    send(client, request, source, std::move(completion));
}

void defaultCasablancaRawHttpRequestFunc(std::shared_ptr<web::http::client::http_client> client,
                                         const web::http::http_request& request,
                                         std::shared_ptr<pplx::cancellation_token_source> source,
                                         HttpResponseCompletion completion) {
    send(client, request, source, std::move(completion));
}

void defaultCasablancaDownloadFunc(std::shared_ptr<web::http::client::http_client> client,
                                   const web::http::http_request& request,
                                   std::shared_ptr<pplx::cancellation_token_source> source, const DataTransferRequest&,
                                   HttpResponseCompletion completion) {
    send(client, request, source, std::move(completion));
}

// `cancel` has finished by the time this returns, and what it throws reaches the caller.
void defaultCasablancaCancelFunc(const corlith::guid&, const std::function<void()>& cancel) { cancel(); }

namespace overrideable {
// These are set during dynamic initialization, so another source file's static initializers may
// run before the defaults are in place.
CasablancaHttpRequestFunc g_casablancaHttpRequestFunc = defaultCasablancaHttpRequestFunc;
CasablancaRawHttpRequestFunc g_casablancaRawHttpRequestFunc = defaultCasablancaRawHttpRequestFunc;
CasablancaDownloadFunc g_casablancaDownloadFunc = defaultCasablancaDownloadFunc;
CasablancaCancelFunc g_casablancaCancelFunc = defaultCasablancaCancelFunc;
}  // namespace overrideable

}  // namespace network
