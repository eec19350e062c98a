#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Core/Guid.h"
#include "Core/SourceLocation.h"
#include "Network/Interfaces/ILogContext.h"
#include "Network/Interfaces/NetworkCallbacks.h"

namespace pplx {
template <typename T>
class task;
}  // namespace pplx

namespace web {
namespace http {
class http_response;
}  // namespace http
}  // namespace web

namespace Concurrency {
namespace streams {
template <typename CharType>
class basic_istream;
}  // namespace streams
}  // namespace Concurrency

namespace network {

class HttpClientConfig;
class RestResponse;
class CallerCalls;
struct DataTransferRequest;
struct RequestServices;

// The uploads: from memory, from a file and from a caller's stream, sent
// with PUT in one request or in segments, with progress while a body goes out and one final
// report per upload; no report reaches the caller once the manager has ended. An upload's
// continuations hold these uploads until it ends.
class Uploads : public ILogContext, public std::enable_shared_from_this<Uploads> {
public:
    using UploadStreamPtr = std::shared_ptr<Concurrency::streams::basic_istream<uint8_t>>;

    // Turns an upload's 2xx answer into the response `callback` gets, as a REST request's
    // answer is turned: called exactly once per answer, on this thread or on a continuation of
    // the body's arrival. What it reaches must live as long as the uploads do.
    using SuccessAnswer = std::function<void(const web::http::http_response& response,
                                             const DataTransferRequest& request, RestResponseFunction callback,
                                             int64_t startTime, const corlith::source::location& location)>;

    Uploads(std::shared_ptr<const RequestServices> services, SuccessAnswer successAnswer);

    void uploadContentFromMemory(const DataTransferRequest& request, const UploadCallback& callback,
                                 const corlith::source::location& location);
    void uploadContentFromFile(const DataTransferRequest& request, const UploadCallback& callback,
                               const corlith::source::location& location);
    // Uploads `size` bytes of `stream` to the request's URL with PUT: in one request, or in
    // segments of bytesPerRequest bytes announced by "Content-Range" while the server answers
    // 202. `callback` gets progress reports (finished false, at most 99) while a body goes
    // out, in order from tasks of the default task pool (never the transport's threads; a value
    // that comes while the last is delivered replaces any still waiting), then exactly one
    // final report (finished true: 100 after 200 or 201, 0 after any failure), after every
    // progress report, unless these uploads are gone by then. With a non-null `trackingGuid`, each
    // answer's CDN tracking summary is written into that "file_transfer_record". A stream that
    // cannot hold `size` bytes fails the upload.
    // `calls` are the request's calls of caller code behind `callback`: a cancel of a segment
    // answered true stops all but the final report.
    void uploadStream(const DataTransferRequest& request, const UploadStreamPtr& stream, int64_t size,
                      std::chrono::seconds timeout, const corlith::guid& trackingGuid, UploadFunction callback,
                      std::shared_ptr<CallerCalls> calls, const corlith::source::location& location);

private:
    struct UploadSegment;

    // The start with the callback the exchange reports to (see uploadStream), one segment's
    // exchange and its answer, and the final reports.
    void startUpload(const DataTransferRequest& request, const UploadStreamPtr& stream, int64_t size,
                     std::chrono::seconds timeout, const corlith::guid& trackingGuid, UploadFunction callback,
                     std::shared_ptr<CallerCalls> calls, const corlith::source::location& location);
    void _uploadStream(const DataTransferRequest& request, const UploadStreamPtr& stream, int64_t size,
                       const HttpClientConfig& config, const corlith::guid& trackingGuid, UploadFunction callback,
                       std::shared_ptr<CallerCalls> calls, const corlith::source::location& location, int64_t offset);
    void handleUploadResponse(const std::shared_ptr<UploadSegment>& segment,
                              pplx::task<web::http::http_response>& task);
    void handleUploadStatus(const std::shared_ptr<UploadSegment>& segment, const web::http::http_response& response,
                            uint16_t status);
    RestResponse uploadResponseFailure(const UploadSegment& segment, bool disconnected, uint16_t statusRead);
    // The checks of both uploads' entry points: credentials and a host name; false after the
    // refusal was reported.
    // The caller's callback behind the request's gate, its `calls`.
    UploadFunction gated(const UploadCallback& caller, const std::shared_ptr<CallerCalls>& calls) const;
    bool acceptUpload(const DataTransferRequest& request, const UploadFunction& callback, const char* source);
    // The one final report of a failed or refused upload, and its telemetry.
    void failUpload(const DataTransferRequest& request, const UploadFunction& callback, RestResponse response);

    const std::shared_ptr<const RequestServices> mServices;
    const SuccessAnswer mSuccessAnswer;
};

}  // namespace network
