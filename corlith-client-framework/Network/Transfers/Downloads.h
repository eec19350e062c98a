#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "Core/SourceLocation.h"
#include "Network/Interfaces/ILogContext.h"
#include "Network/Interfaces/NetworkCallbacks.h"
#include "Network/Requests/DataTransferRequest.h"

namespace corlith {
class Result;
}  // namespace corlith

namespace pplx {
template <typename T>
class task;
}  // namespace pplx

namespace web {
namespace http {
class http_headers;
class http_response;
namespace client {
class http_client;
}  // namespace client
}  // namespace http
}  // namespace web

namespace Concurrency {
namespace streams {
template <typename CharType>
class basic_ostream;
}  // namespace streams
}  // namespace Concurrency

namespace network {

class ChunkLoopRunner;
class RequestContext;
struct ChunkLoop;
struct RequestServices;

// The downloads: to file and to memory, each exchange and its response
// continuation (the transfer status policy, redirects, the token refresh after a 401, the
// proxy prompt after a 407) and the completion step after the chunk loop has moved a body.
// Every download ends in exactly one final report (finished true), failures included, unless
// the manager has ended first (untilFinalReport's gate then drops every report); a download to
// file keeps its file only when that report is a success. Its continuations hold these
// downloads until it ends. A body reaches the loop through a ResponseBodyPipe, so the client reads the socket
// no faster than the loop writes the file. Reports come on the HTTP library's threads, or on
// the caller's for a download refused at once.
class Downloads : public ILogContext, public std::enable_shared_from_this<Downloads> {
public:
    using HttpClientPtr = std::shared_ptr<web::http::client::http_client>;
    using OutputStreamPtr = std::shared_ptr<Concurrency::streams::basic_ostream<uint8_t>>;

    Downloads(std::shared_ptr<const RequestServices> services, std::shared_ptr<ChunkLoopRunner> chunkLoops);

    void downloadContentToMemory(const DataTransferRequest& request, const TransferCallback& callback,
                                 const corlith::source::location& location);
    void downloadContentToFile(const DataTransferRequest& request, const TransferCallback& callback,
                               const corlith::source::location& location);

    // One attempt of a download, to memory (no output stream) or to an open file: a download
    // to memory, a download to file once its file is open, and the repeats after a redirect,
    // a lost connection, a token refresh or a proxy prompt (`retry` set after a lost
    // connection and a token refresh). Splits the URL, finds or makes the HTTP client and
    // sends the GET through _downloadContent; early refusals give the final report at once.
    void downloadContent(const DataTransferRequest& request, const TransferFunction& callback,
                         const OutputStreamPtr& output, const corlith::source::location& location, bool retry);
    // Sends one exchange of a download: refuses it after shutdown, without a client, without
    // credentials or while a proxy prompt is open; otherwise registers it as outstanding under
    // the request's cancellation id and hands the GET, with the common headers, a fresh
    // TrackingID and the extra headers, to the download hook. The response continuation applies
    // the transfer status policy and streams a 2xx body through the chunk loop.
    void _downloadContent(const std::string& baseAddress, const DataTransferRequest& request,
                          const TransferFunction& callback, const OutputStreamPtr& output,
                          const std::string& pathAndQuery, const HttpClientPtr& client,
                          const corlith::source::location& location, bool retry,
                          const std::map<std::string, std::string>& headers);

private:
    struct DownloadExchange;

    // The URL the system's services resolve `url` to (itself when none does).
    std::string resolveUrl(const std::string& url) const;
    // Whether the base URL of `url` is one of the system's own services.
    bool isServiceBaseUrl(const std::string& url) const;

    // The caller's callback, holding the download's registration until its final report,
    // which ends it; after a cancel that report is the cancelled one. Once the manager has
    // ended no report reaches the caller.
    TransferFunction untilFinalReport(std::shared_ptr<RequestContext> context, TransferFunction callback);
    // The caller's callback behind the request's gate: nothing but the final report reaches it
    // once a cancel of the request was answered true.
    TransferFunction gated(const std::shared_ptr<RequestContext>& context, TransferCallback callback) const;
    void handleDownloadResponse(const std::shared_ptr<DownloadExchange>& exchange,
                                pplx::task<web::http::http_response>& task);
    void applyDownloadStatusPolicy(const std::shared_ptr<DownloadExchange>& exchange,
                                   const web::http::http_response& response, const std::string& summary);
    // A 2xx: its body through the chunk loop, to the exchange's output or callback.
    void streamDownloadBody(const std::shared_ptr<DownloadExchange>& exchange, const web::http::http_response& response,
                            const std::string& summary);
    // A redirect: the download goes on at its location (RedirectWithoutLocation without one).
    void followDownloadRedirect(const std::shared_ptr<DownloadExchange>& exchange, uint16_t status,
                                const web::http::http_headers& headers, const std::string& summary);
    // Any other status: the download fails with it (and the server's file error code, when named).
    void failDownloadStatus(const std::shared_ptr<DownloadExchange>& exchange, uint16_t status,
                            const web::http::http_headers& headers, const std::string& summary);
    void finishDownloadBody(const std::shared_ptr<DownloadExchange>& exchange, const std::shared_ptr<ChunkLoop>& loop,
                            const web::http::http_response& response, const std::string& summary,
                            pplx::task<bool>& outcome);
    // The final report of a body that ended (`bodyEnded`) or failed, once the output, if any,
    // was closed (`closed` says how).
    void reportDownloadBodyEnd(const std::shared_ptr<DownloadExchange>& exchange,
                               const std::shared_ptr<ChunkLoop>& loop, const web::http::http_response& response,
                               const std::string& summary, bool bodyEnded, pplx::task<void>& closed);
    // A 401: given up on a repeat or without a token; otherwise the token is refreshed (see
    // TokenRefreshes) and the exchange repeated once.
    void handleDownloadUnauthorized(const std::shared_ptr<DownloadExchange>& exchange, const std::string& summary);
    void finishDownloadTokenRefresh(const std::shared_ptr<DownloadExchange>& exchange, const std::string& summary,
                                    const corlith::Result& refreshed);
    // A 407 of a request eligible for a prompt: the proxy manager decides whether a repeat may
    // carry credentials (NoProxyCredentials when not); it may refuse at once (ProxyPromptRefused).
    void handleDownloadProxyAuthentication(const std::shared_ptr<DownloadExchange>& exchange,
                                           const web::http::http_response& response, const std::string& summary);

    const std::shared_ptr<const RequestServices> mServices;
    const std::shared_ptr<ChunkLoopRunner> mChunkLoops;
};

}  // namespace network
