#include "Network/Transfers/Uploads.h"
#include "Network/Transfers/UploadReportRelay.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>

#include <cpprest/containerstream.h>
#include <cpprest/http_client.h>
#include <cpprest/producerconsumerstream.h>

#include "Base/StringUtils.h"
#include "Core/Assert.h"
#include "Core/LogMacros.h"
#include "Core/NetworkClientErrors.h"
#include "Core/NetworkPerformanceTimers.h"
#include "Core/RequestManagerError.h"
#include "Core/Result.h"
#include "Core/ThreadUtilities.h"
#include "Core/TimeUtils.h"
#include "HttpTransport/ByteStreamBufferBase.h"
#include "HttpTransport/ProxyAuthentication.h"
#include "HttpTransport/Transport.h"
#include "Network/Clients/CommonHeaders.h"
#include "Network/Clients/SharedClients.h"
#include "Network/Interfaces/HttpClientConfig.h"
#include "Network/Interfaces/HttpMessageHelpers.h"
#include "Network/Interfaces/HttpRequestConfig.h"
#include "Network/Interfaces/HttpRequestManagerLog.h"
#include "Network/Interfaces/NetworkErrorClassification.h"
#include "Network/Interfaces/NetworkHelpers.h"
#include "Network/Interfaces/RequestContext.h"
#include "Network/Interfaces/RestResponse.h"
#include "Network/Interfaces/TaskContinuations.h"
#include "Network/Proxies/ProxyAuthentication.h"
#include "Network/Requests/DataTransferRequest.h"
#include "Network/Services/ManagerEnd.h"
#include "Network/Services/NetworkState.h"
#include "Network/Services/RequestServices.h"
#include "Network/Tasks/OutstandingRequests.h"
#include "Network/Tasks/TokenRefreshes.h"
#include "Network/Telemetry/FileTransferUtils.h"
#include "Network/Telemetry/RequestTelemetry.h"
#include "Network/Transfers/ChunkLoopRunner.h"
#include "Utilities/UriUtils.h"
#include "platform/system/Path.h"
#include "platform/system/SafeFiles.h"

namespace network {

namespace {

// Runs caller code of an upload (its progress reports) on a completion thread,
// as every other callback of a request runs: that pool adds a thread while callers' callbacks
// that wait for another request hold all of its threads.
void runStep(std::function<void()> work, const corlith::source::location& location) {
    onCompletionThread([work = std::move(work), location] {
        ThreadUtilities::ScopedThreadName name(location);
        try {
            work();
        } catch (const std::exception& e) {
            CORLITH_LOG_ERROR("Exception thrown by an upload's step: " << e.what());
        } catch (...) {
            CORLITH_LOG_ERROR("Unknown exception thrown by an upload's step");
        }
    });
}

// The most source data filtered or read at one time, and the block size of the buffer that
// feeds filtered and file uploads: a transfer's chunk.
constexpr size_t kSliceSize = ChunkLoopRunner::kTransferChunkSize;

using ByteBuffer = Concurrency::streams::producer_consumer_buffer<uint8_t>;

// Feeds an upload's body into a producer/consumer buffer slice by slice: the slices that keep
// `readAhead` bytes (a transport step and a slice) ahead of the transport before the upload
// starts, then on each progress report as many as top it up again, so the source is never held
// whole. A read of the transport waits for its full size unless the buffer was flushed or ended;
// the buffer always holds a whole step or its end, so it is never flushed (a flush completes on
// a thread of the default task pool). The buffer is closed for writing after the last slice; a
// source that fails, or a filter that changes a slice's length (the exchange sends exactly the
// unfiltered size), closes it with the error instead, which fails the exchange's read of the
// body. Reading the source tops up on the transport's thread, as the report comes, without
// waiting for anything; a data filter is the caller's code, asked through the request's gate: a
// top-up that filters is a step among the request's calls, on the ordinary lane, so the filter
// never runs beside one of the request's callbacks, nor once a cancel was answered true or the
// manager ended (the buffer is then closed with an error, which ends the exchange).
class SliceFeeder {
public:
    // Fills `size` bytes at `into` with the source's bytes at `offset`; false with `error`.
    using ReadSlice = std::function<bool(uint64_t offset, uint8_t* into, size_t size, std::string& error)>;

    SliceFeeder(uint64_t total, size_t readAhead, const DataTransferRequest::DataFilter& filter,
                std::shared_ptr<CallerCalls> calls, ReadSlice readSlice, corlith::source::location location)
        : mBuffer(kSliceSize),
          mTotal(total),
          mReadAhead(readAhead),
          mFilter(CallerGate::answerAmongCalls(calls, filter)),
          mCalls(std::move(calls)),
          mReadSlice(std::move(readSlice)),
          mLocation(std::move(location)) {}

    Concurrency::streams::istream stream() const { return mBuffer.create_istream(); }

    // Writes slices until the read-ahead waits in the buffer or the source is done; false with
    // `error` when a slice could not be made, the buffer then closed with that error. An empty
    // source still passes one empty last slice through the filter, which may need its end.
    bool fill(std::string& error) {
        std::lock_guard<std::mutex> lock(mMutex);
        while (!mClosed && waiting() < mReadAhead) {
            if (!feedSlice(error)) return false;
        }
        return !mFailed;
    }

    // A progress report of the exchange, on the transport's thread: the buffer topped up there,
    // or by a task when the caller's filter makes the slices (one queued at a time).
    void onProgress(const std::shared_ptr<SliceFeeder>& self) {
        if (!mFilter) {
            topUp();
            return;
        }
        if (mTopUpQueued.exchange(true)) return;
        mCalls->post([self] {
            ThreadUtilities::ScopedThreadName name(self->mLocation);
            // Cleared first: a report that comes while this fills queues the next top-up.
            self->mTopUpQueued.store(false);
            self->topUp();
        });
    }

private:
    void topUp() {
        std::string error;
        if (!fill(error)) CORLITH_LOG_WARN("Upload source failed: " << error);
    }

    bool feedSlice(std::string& error) {
        const size_t length = static_cast<size_t>(std::min<uint64_t>(mTotal - mFed, kSliceSize));
        const bool last = mFed + length == mTotal;
        if (mFilter) {
            std::vector<uint8_t> slice(length);
            if (!mReadSlice(mFed, slice.data(), length, error)) return fail(error);
            std::optional<std::vector<uint8_t>> filtered;
            try {
                filtered = mFilter(slice, last);
            } catch (const std::exception& e) {
                error = std::string("The data filter failed: ") + e.what();
                return fail(error);
            } catch (...) {
                error = "The data filter failed";
                return fail(error);
            }
            if (!filtered) {
                // Not asked: the upload was cancelled, or the manager ended.
                error = "The upload was stopped before its data filter was asked for a slice";
                return fail(error);
            }
            if (filtered->size() != slice.size()) {
                error = "The data filter turned a slice of " + std::to_string(slice.size()) + " bytes into " +
                        std::to_string(filtered->size()) + " bytes";
                return fail(error);
            }
            // Copied into a block of the buffer: a write through the stream completes on a thread
            // of the default task pool.
            uint8_t* block = mBuffer.alloc(length);
            if (!block) {
                error = "The upload's buffer no longer takes data";
                return fail(error);
            }
            std::copy(filtered->begin(), filtered->end(), block);
            mBuffer.commit(length);
        } else {
            // Read straight into a block of the buffer.
            uint8_t* block = mBuffer.alloc(length);
            if (!block) {
                error = "The upload's buffer no longer takes data";
                return fail(error);
            }
            const bool read = mReadSlice(mFed, block, length, error);
            mBuffer.commit(read ? length : 0);
            if (!read) return fail(error);
        }
        mFed += length;
        if (last) {
            mClosed = true;
            // The buffer ends at once; the task only completes on a thread of the library's
            // pool and carries no failure (the buffer was open), so it is not waited for.
            mBuffer.close(std::ios_base::out);
        }
        return true;
    }

    size_t waiting() const { return static_cast<size_t>(std::max<std::streamsize>(mBuffer.in_avail(), 0)); }

    bool fail(const std::string& error) {
        mFailed = true;
        mClosed = true;
        // Closed at once; the task only completes on a thread of the default task pool.
        (void)mBuffer.close(std::ios_base::out, std::make_exception_ptr(std::runtime_error(error)));
        return false;
    }

    std::mutex mMutex;
    ByteBuffer mBuffer;
    const uint64_t mTotal;
    const size_t mReadAhead;
    uint64_t mFed = 0;
    bool mClosed = false;
    bool mFailed = false;
    const std::function<std::optional<std::vector<uint8_t>>(const std::vector<uint8_t>&, bool)> mFilter;
    const std::shared_ptr<CallerCalls> mCalls;
    ReadSlice mReadSlice;
    const corlith::source::location mLocation;
    std::atomic<bool> mTopUpQueued{false};
};

// Reads `size` bytes of `file` at `offset` into `into`; false with `error` when the file could
// not be read or ended before them.
bool readWhole(platform::ReadOnlyFile& file, uint64_t offset, uint8_t* into, size_t size, std::string& error) {
    size_t got = 0;
    while (got < size) {
        size_t read = 0;
        if (const std::error_code failure = file.readAt(offset + got, into + got, size - got, read)) {
            error = failure.message();
            return false;
        }
        if (read == 0) {
            error = "The file ended after " + std::to_string(offset + got) + " of its " + std::to_string(file.size()) +
                    " bytes";
            return false;
        }
        got += read;
    }
    return true;
}

// The body of a file upload without a data filter: each read of the transport reads the file's
// next bytes straight into the transport's own buffer, at once, on the transport's thread (where
// a feeder tops up too). A feeder's buffer between them cost a copy of every byte out of a
// buffer too large for the processor's cache (callgrind: 34 million instructions more for a
// 32 MiB upload, 13 % of them), and its close handed a continuation to a thread of the HTTP
// library's pool. Reads go on from where the last ended and cannot seek, like a feeder's buffer
// (a resend would need the body from its start); a read the file cannot fill fails, so a file
// that shrank is never padded.
class FileBodyBuffer : public ByteStreamBufferBase {
public:
    explicit FileBodyBuffer(std::shared_ptr<platform::ReadOnlyFile> file)
        : ByteStreamBufferBase(std::ios_base::in), mFile(std::move(file)) {}

protected:
    pplx::task<size_t> _getn(uint8_t* ptr, size_t count) override {
        std::lock_guard<std::mutex> lock(mMutex);
        const uint64_t size = static_cast<uint64_t>(std::max<int64_t>(mFile->size(), 0));
        const size_t wanted = static_cast<size_t>(std::min<uint64_t>(count, size - std::min(mOffset, size)));
        std::string error;
        if (!readWhole(*mFile, mOffset, ptr, wanted, error)) {
            return pplx::task_from_exception<size_t>(std::runtime_error(error));
        }
        mOffset += wanted;
        return pplx::task_from_result(wanted);
    }

private:
    std::mutex mMutex;
    const std::shared_ptr<platform::ReadOnlyFile> mFile;
    uint64_t mOffset = 0;
};

// The callback an upload's exchange reports to: on the transport's thread a feeder first tops
// up the body, then the relay takes the report to the caller, unless the manager has ended.
UploadFunction relayed(UploadFunction callback, const corlith::source::location& location,
                       std::shared_ptr<SliceFeeder> feeder) {
    auto relay = std::make_shared<UploadReportRelay>(
        std::move(callback), [location](std::function<void()> work) { runStep(std::move(work), location); });
    return [relay, feeder = std::move(feeder)](int progress, bool finished, const RestResponse& response) {
        if (feeder && !finished && !response.errorHappened()) feeder->onProgress(feeder);
        relay->report(progress, finished, response);
    };
}

// The file's name without its folders: paths name the user's folders, which logs never show.
std::string nameForLog(const std::string& path) { return platform::path::lastComponent(path); }

// What a feeder keeps ahead of the transport: one step of the upload's client and a slice.
size_t uploadReadAhead(const DataTransferRequest& request) {
    return ChunkLoopRunner::transferClientChunkSize(request.timeout) + kSliceSize;
}

int32_t uploadProgress(int64_t offset, uint64_t bytes, int64_t total) {
    if (total <= 0) return 0;
    return FileTransferUtils::calculateProgressPercent(static_cast<uint64_t>(offset), bytes,
                                                       static_cast<uint64_t>(total));
}

}  // namespace

// One segment's exchange: what its response continuation holds. The context keeps the
// segment registered, and cancellable, until its answer has been handled.
struct Uploads::UploadSegment {
    DataTransferRequest request;
    UploadStreamPtr stream;
    int64_t total = 0;
    int64_t offset = 0;
    int64_t length = 0;
    corlith::guid trackingGuid;
    HttpClientConfig config;
    UploadFunction callback;
    // The request's calls of caller code: a cancel of this segment answered true stops them.
    std::shared_ptr<CallerCalls> calls;
    corlith::source::location location;
    // The uploads that sent it, held by its continuations until it ends.
    std::shared_ptr<Uploads> owner;
    std::shared_ptr<web::http::client::http_client> client;
    std::shared_ptr<RequestContext> context;
    int64_t issueTime = 0;
    std::string trackingId;
};

Uploads::Uploads(std::shared_ptr<const RequestServices> services, SuccessAnswer successAnswer)
    : ILogContext(services->logContext), mServices(std::move(services)), mSuccessAnswer(std::move(successAnswer)) {}

// --- Entry points ---

UploadFunction Uploads::gated(const UploadCallback& caller, const std::shared_ptr<CallerCalls>& calls) const {
    return CallerGate::untilManagerEnds(
        calls, caller, +[](const int&, const bool& finished, const RestResponse&) { return finished; });
}

bool Uploads::acceptUpload(const DataTransferRequest& request, const UploadFunction& callback, const char* source) {
    if (!mServices->refreshes->isCredentialed(request.requestToken())) {
        HRM_LOG_WARN("Unable to upload content from " << source << ", we are unauthenticated.");
        failUpload(request, callback,
                   RestResponse::connectionError(toCode(RequestManagerError::NotAuthenticated), true));
        return false;
    }
    if (UriUtils::getHostnameFromUrl(request.remoteUri, true).empty()) {
        corlith::assertImpl(__FILE__, __LINE__, __func__, "!hostName.empty()", "");
        HRM_LOG_ERROR(request.toString("EmptyHostName"));
        failUpload(request, callback, RestResponse::connectionError(toCode(RequestManagerError::EmptyUrl), true));
        return false;
    }
    return true;
}

void Uploads::uploadContentFromMemory(const DataTransferRequest& request, const UploadCallback& caller,
                                      const corlith::source::location& location) {
    // Every report, an early refusal's too, passes the request's gate.
    const auto calls = std::make_shared<CallerCalls>(mServices->end);
    const UploadFunction callback = gated(caller, calls);
    if (!acceptUpload(request, callback, "memory")) return;
    if (!request.memoryData) {
        HRM_LOG_WARN("Unable to upload content from memory, invalid input.");
        failUpload(request, callback, RestResponse::connectionError(toCode(RequestManagerError::NoUploadData), true));
        return;
    }
    const std::shared_ptr<std::vector<uint8_t>> data = request.memoryData;
    const int64_t size = static_cast<int64_t>(data->size());
    if (!request.dataFilter) {
        auto stream = std::make_shared<Concurrency::streams::istream>(
            Concurrency::streams::container_buffer<std::vector<uint8_t>>(*data, std::ios_base::in).create_istream());
        uploadStream(request, stream, size, request.timeout, request.telemetry.storageTrackingId, callback, calls,
                     location);
        return;
    }
    auto feeder = std::make_shared<SliceFeeder>(
        data->size(), uploadReadAhead(request), request.dataFilter, calls,
        [data](uint64_t offset, uint8_t* into, size_t size, std::string&) {
            std::copy_n(data->data() + offset, size, into);
            return true;
        },
        location);
    std::string error;
    if (!feeder->fill(error)) {
        HRM_LOG_ERROR("Unable to upload content from memory, error: " << error);
        failUpload(request, callback,
                   RestResponse::connectionError(toCode(RequestManagerError::UploadFailed), false).setErrorText(error));
        return;
    }
    startUpload(request, std::make_shared<Concurrency::streams::istream>(feeder->stream()), size, request.timeout,
                request.telemetry.storageTrackingId, relayed(callback, location, feeder), calls, location);
}

void Uploads::uploadContentFromFile(const DataTransferRequest& request, const UploadCallback& caller,
                                    const corlith::source::location& location) {
    // Every report, an early refusal's too, passes the request's gate.
    const auto calls = std::make_shared<CallerCalls>(mServices->end);
    const UploadFunction callback = gated(caller, calls);
    if (!acceptUpload(request, callback, "file")) return;
    const std::string name = nameForLog(request.localPath);
    std::string error;
    try {
        std::unique_ptr<platform::ReadOnlyFile> opened;
        const std::error_code openError = platform::ReadOnlyFile::open(request.localPath, opened);
        if (openError == std::errc::no_such_file_or_directory) {
            // Nothing to send: an empty body would replace the remote content with nothing.
            HRM_LOG_WARN("Unable to upload content from file " << name << ", it does not exist");
            failUpload(request, callback,
                       RestResponse::connectionError(toCode(RequestManagerError::NoUploadData), true)
                           .setErrorText("No file to upload: " + name));
            return;
        }
        if (openError) throw std::system_error(openError);
        std::shared_ptr<platform::ReadOnlyFile> file = std::move(opened);
        const int64_t size = file->size();
        if (!request.dataFilter) {
            auto stream = std::make_shared<Concurrency::streams::istream>(
                Concurrency::streams::streambuf<uint8_t>(std::make_shared<FileBodyBuffer>(file)).create_istream());
            uploadStream(request, stream, size, request.timeout, request.telemetry.storageTrackingId, callback, calls,
                         location);
            return;
        }
        auto feeder = std::make_shared<SliceFeeder>(
            static_cast<uint64_t>(size), uploadReadAhead(request), request.dataFilter, calls,
            [file](uint64_t offset, uint8_t* into, size_t size, std::string& readError) {
                return readWhole(*file, offset, into, size, readError);
            },
            location);
        if (feeder->fill(error)) {
            startUpload(request, std::make_shared<Concurrency::streams::istream>(feeder->stream()), size,
                        request.timeout, request.telemetry.storageTrackingId, relayed(callback, location, feeder),
                        calls, location);
            return;
        }
    } catch (const std::exception& e) {
        error = e.what();
    } catch (...) {
        HRM_LOG_ERROR("Unable to upload content from file " << name);
        failUpload(request, callback, RestResponse::connectionError(toCode(RequestManagerError::UploadFailed), false));
        return;
    }
    HRM_LOG_ERROR("Unable to upload content from file " << name << " , error: " << error);
    failUpload(request, callback,
               RestResponse::connectionError(toCode(RequestManagerError::UploadFailed), false).setErrorText(error));
}

void Uploads::uploadStream(const DataTransferRequest& request, const UploadStreamPtr& stream, int64_t size,
                           std::chrono::seconds timeout, const corlith::guid& trackingGuid, UploadFunction callback,
                           std::shared_ptr<CallerCalls> calls, const corlith::source::location& location) {
    startUpload(request, stream, size, timeout, trackingGuid, relayed(std::move(callback), location, nullptr),
                std::move(calls), location);
}

void Uploads::startUpload(const DataTransferRequest& request, const UploadStreamPtr& stream, int64_t size,
                          std::chrono::seconds timeout, const corlith::guid& trackingGuid, UploadFunction callback,
                          std::shared_ptr<CallerCalls> calls, const corlith::source::location& location) {
    if (!stream || !*stream) {
        HRM_LOG_WARN("Input data was empty: ");
        failUpload(request, callback, RestResponse::connectionError(toCode(RequestManagerError::NoUploadData), true));
        return;
    }
    if (size < 0) {
        HRM_LOG_WARN("Input data was empty: " << size << " bytes");
        failUpload(request, callback, RestResponse::connectionError(toCode(RequestManagerError::NoUploadData), true));
        return;
    }
    if (mServices->network->isShutdown()) {
        failUpload(request, callback, RestResponse::cancelledRequest());
        return;
    }
    RequestToken token = request.requestToken();
    if (!request.validateCertificates && token != RequestToken::None) {
        // Whoever can stand in for an unverified server would receive the token.
        HRM_LOG_WARN("No access token is sent with an upload that does not validate certificates");
        token = RequestToken::None;
    }
    HttpRequestConfig settings(request.remoteUri, request.validateCertificates, request.checkCertificateChain, false,
                               timeout, token, false, request.requestCompressedResponse, mServices->http2Enabled(),
                               nullptr, nullptr);
    settings.chunkSize = ChunkLoopRunner::transferClientChunkSize(timeout);
    const WaitingRequest waiting{request.cancellationId(), [self = shared_from_this(), request, callback]() {
                                     self->failUpload(request, callback, RestResponse::cancelledRequest());
                                 }};
    mServices->clients->createHttpConfig(
        settings, waiting,
        [self = shared_from_this(), request, trackingGuid, stream, size, callback = std::move(callback),
         calls = std::move(calls), location](const HttpClientConfig& config) {
            self->_uploadStream(request, stream, size, config, trackingGuid, callback, calls, location, 0);
        },
        location);
}

// --- One segment ---

void Uploads::_uploadStream(const DataTransferRequest& request, const UploadStreamPtr& stream, int64_t size,
                            const HttpClientConfig& config, const corlith::guid& trackingGuid, UploadFunction callback,
                            std::shared_ptr<CallerCalls> calls, const corlith::source::location& location,
                            int64_t offset) {
    const std::shared_ptr<NetworkPerformanceTimers> timers = request.getNetworkPerformanceTimers();
    if (mServices->network->isShutdown()) {
        failUpload(request, callback, RestResponse::cancelledRequest());
        return;
    }
    if (mServices->proxies->isProxyPromptOpen(config.proxy().address().to_string())) {
        HRM_LOG_WARN("Proxy credentials are being prompted, unable to upload stream.");
        failUpload(request, callback,
                   RestResponse::connectionError(toCode(RequestManagerError::ProxyPromptRefused), true));
        return;
    }

    auto segment = std::make_shared<UploadSegment>(
        UploadSegment{request, stream, size, offset, size, trackingGuid, config, std::move(callback), std::move(calls),
                      location, shared_from_this(), nullptr, nullptr, 0, std::string()});
    try {
        segment->client = transport::make_http_client(request.remoteUri, config);
        web::http::http_request message(web::http::methods::PUT);

        // Runs on the transport's thread: the callback is the relay, which waits for nothing.
        const UploadFunction progressCallback = segment->callback;
        message.set_progress_handler([progressCallback, size, offset](web::http::message_direction::direction direction,
                                                                      utility::size64_t bytes) {
            if (direction != web::http::message_direction::upload) return;
            const RestResponse sent = RestResponse::buildFromResult(corlith::Result::SuccessfulResult(0));
            callLoggingExceptions([&] { progressCallback(uploadProgress(offset, bytes, size), false, sent); });
        });

        segment->trackingId = generateTrackingId(mServices->itClient);
        HRM_LOG_DEBUG("Upload request trackingId: " << segment->trackingId);
        HRM_LOG_DEBUG("Uploading " << size << " bytes from offset " << offset << " to " << request.uriToLog());
        mServices->headers->addCommonHeaders(message, segment->trackingId, static_cast<bool>(config.oauth2()), {},
                                             false);

        // A split upload of nothing has no byte range to name: it goes as one request.
        if (request.isSplitOverMultipleRequests() && size > 0) {
            const int64_t end = std::min(offset + request.bytesPerRequest, size);
            message.headers().add("Content-Range", "bytes " + std::to_string(offset) + "-" + std::to_string(end - 1) +
                                                       "/" + std::to_string(size));
            (void)stream->seek(offset);
            segment->length = end - offset;
        }
        // Also sets "Content-Length" to the segment's length.
        message.set_body(*stream, static_cast<utility::size64_t>(segment->length), "application/octet-stream");

        segment->context = mServices->outstanding->createOutstandingRequest(request.cancellationId());
        segment->calls->stopAtCancelOf(segment->context);
        std::shared_ptr<pplx::cancellation_token_source> source = segment->context->cancellationSource();
        pplx::task<web::http::http_response> sent = transport::request(
            *segment->client, message, source ? source->get_token() : pplx::cancellation_token::none());
        segment->issueTime = TimeUtils::getNowUTC();
        // The answer's handling, its time-out among them, is the upload's own step, served first.
        whenEnded(sent, [segment](pplx::task<web::http::http_response> task) {
            // Once the manager has ended (and cancelled it) the upload ends here, quietly.
            if (segment->owner->mServices->end->ended()) {
                dropOutcome(task);
                return;
            }
            segment->owner->handleUploadResponse(segment, task);
        });
    } catch (const web::uri_exception&) {
        HRM_LOG_WARN("Failed to create URI object for in order to upload, error code "
                     << toCode(RequestManagerError::BadUrl));
        failUpload(request, segment->callback,
                   RestResponse::connectionError(toCode(RequestManagerError::BadUrl), true)
                       .setErrorText("Failed to create URI object"));
    } catch (const std::system_error& e) {
        HRM_LOG_WARN("Failed to read the http response (system error): " << e.what());
        failUpload(request, segment->callback,
                   RestResponse::systemError(e.code().value(), false).setErrorText(e.what()));
    } catch (const std::exception& e) {
        HRM_LOG_WARN("Failed to read the http response: " << e.what());
        failUpload(request, segment->callback,
                   RestResponse::connectionError(toCode(RequestManagerError::UploadSegmentFailed), false)
                       .setErrorText(std::string("GenericException: ") + e.what()));
    } catch (...) {
        HRM_LOG_WARN("Failed to read the http response (unknown error).");
        failUpload(request, segment->callback,
                   RestResponse::connectionError(toCode(RequestManagerError::UploadSegmentFailed), false)
                       .setErrorText("Unknown Casablanca exception"));
    }
}

// --- The answer to one segment ---

void Uploads::handleUploadResponse(const std::shared_ptr<UploadSegment>& segment,
                                   pplx::task<web::http::http_response>& task) {
    ThreadUtilities::ScopedThreadName threadName(segment->location);
    HRM_LOG_DEBUG("Upload response trackingId: " << segment->trackingId);
    const bool disconnected = mServices->network->wasDisconnectedSince(segment->issueTime);
    uint16_t statusRead = 0;
    try {
        if (!task.is_done()) corlith::assertImpl(__FILE__, __LINE__, __func__, "responseTask.is_done()", "");
        const web::http::http_response response = task.get();
        mServices->outstanding->setNetworkIOComplete(segment->request.cancellationId());
        statusRead = response.status_code();
        const std::string summary = CommonHeaders::logCdnTrackingHeader(response.headers());
        mServices->telemetry->recordStorageTrackingId(segment->trackingGuid, summary);
        mServices->proxies->recordProxyAuthScheme(transport::proxy_auth_scheme(response),
                                                  segment->client->client_config());
        handleUploadStatus(segment, response, statusRead);
    } catch (...) {
        failUpload(segment->request, segment->callback, uploadResponseFailure(*segment, disconnected, statusRead));
    }
}

void Uploads::handleUploadStatus(const std::shared_ptr<UploadSegment>& segment,
                                 const web::http::http_response& response, uint16_t status) {
    const DataTransferRequest& request = segment->request;
    if ((status & ~1u) == 200) {
        const UploadFunction callback = segment->callback;
        const RestResponseFunction completion = [callback](const RestResponse& answer) {
            callLoggingExceptions([&] { callback(answer.errorHappened() ? 0 : 100, true, answer); });
        };
        mSuccessAnswer(response, request, completion, segment->issueTime, segment->location);
        mServices->telemetry->reportRequest(request, static_cast<uint64_t>(segment->total), RequestStatus::Sent,
                                            corlith::Result::SuccessfulResult(0), HttpMethod::Put);
        return;
    }
    if (status == 202) {
        const int64_t next = segment->offset + request.bytesPerRequest;
        if (request.isSplitOverMultipleRequests() && next < segment->total) {
            _uploadStream(request, segment->stream, segment->total, segment->config, segment->trackingGuid,
                          segment->callback, segment->calls, segment->location, next);
            return;
        }
        // Nothing is left to send: asking for more cannot be answered.
        HRM_LOG_WARN("Upload answered 202 after its last byte");
    } else if (status == 407) {
        const std::string proxyAddress = segment->config.proxy().address().to_string();
        const web::credentials& credentials = segment->config.proxy().credentials();
        const std::string challenge = headerValue(response.headers(), "Proxy-Authenticate");
        // The upload is not repeated: the prompt only readies credentials for the next one.
        mServices->proxies->askForProxyCredentials(
            proxyAddress, challenge, !credentials.username().empty(), WaitingRequest(), [](bool) {}, nullptr,
            segment->location);
        failUpload(request, segment->callback,
                   RestResponse::connectionError(toCode(RequestManagerError::ProxyPromptRefused), true));
        return;
    }
    failUpload(request, segment->callback, RestResponse::httpError(status));
}

RestResponse Uploads::uploadResponseFailure(const UploadSegment& segment, bool disconnected, uint16_t statusRead) {
    RestResponse failed;
    try {
        throw;
    } catch (const web::http::http_exception& e) {
        const std::string what = e.what();
        const int code = transportErrorCode(e.error_code());
        HRM_LOG_DEBUG("Failed to connect to URL in request " << segment.trackingId
                                                             << ", wasDisconnected: " << (disconnected ? 1 : 0)
                                                             << ", errorCode: " << code << " " << what);
        if (code == static_cast<int>(std::errc::operation_canceled)) {
            return RestResponse::cancelledRequest();
        }
        if (isClientError(code)) {
            failed = RestResponse::retriableGeneralError(code, true);
            failed.setErrorText("GenericException: " + what);
        } else if (isSSLError(code)) {
            HRM_LOG_ERROR("HTTP request was canceled because the request failed the ssl verification check: " << what);
            failed = RestResponse::sslError(code);
        } else {
            failed = RestResponse::httpError(statusRead);
            failed.setErrorText("GenericException: " + what);
        }
    } catch (const pplx::task_canceled&) {
        return RestResponse::cancelledRequest();
    } catch (const std::exception& e) {
        HRM_LOG_WARN("Failed to read the http response: '" << e.what());
        failed = RestResponse::connectionError(toCode(RequestManagerError::UploadFailed), false);
        failed.setErrorText(std::string("GenericException: ") + e.what());
    } catch (...) {
        HRM_LOG_WARN("Failed to read the http response (unknown error).");
        failed = RestResponse::connectionError(toCode(RequestManagerError::UploadFailed), false);
        failed.setErrorText("Unknown exception");
    }
    failed.setTrackingId(segment.trackingId).setDisconnected(disconnected);
    return failed;
}

void Uploads::failUpload(const DataTransferRequest& request, const UploadFunction& callback, RestResponse response) {
    response.setNetworkPerformanceTimers(request.getNetworkPerformanceTimers()).setEndpointInfo(request);
    if (callback) callLoggingExceptions([&] { callback(0, true, response); });
    mServices->telemetry->reportRequest(request, 0, RequestStatus::Failed, response.result(), HttpMethod::Put);
}

}  // namespace network
