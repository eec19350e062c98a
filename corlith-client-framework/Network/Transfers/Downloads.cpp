/*
 * Runs HTTP GET downloads whose body goes to a file or to the caller's callback, and turns each
 * outcome into one final report. A start method registers the request and wraps the callback in
 * layers that drop late reports, honour a cancel and settle the target file. downloadContent then
 * resolves the URL and gets a client, _downloadContent sends a DownloadExchange, and the status
 * policy streams the body, follows a redirect, refreshes a token, asks for proxy credentials or
 * fails. Redirects and repeats go back into downloadContent with the same callback and output
 * stream, so the wrappers span the whole chain of exchanges. A streamed body ends in a fixed
 * order: the chunk loop ends, the output is closed, and then the final report is made.
 */
#include "Network/Transfers/Downloads.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <mutex>
#include <system_error>

#include <cpprest/http_client.h>

#include "Base/StringUtils.h"
#include "Core/Assert.h"
#include "Core/NetworkClientErrors.h"
#include "Core/NetworkPerformanceTimers.h"
#include "Core/RequestManagerError.h"
#include "Core/Result.h"
#include "Core/ThreadUtilities.h"
#include "Core/TimeUtils.h"
#include "HttpTransport/ProxyAuthentication.h"
#include "HttpTransport/Transport.h"
#include "Network/Clients/CommonHeaders.h"
#include "Network/Clients/SharedClients.h"
#include "Network/Dns/DnsCacheService.h"
#include "Network/Interfaces/HttpMessageHelpers.h"
#include "Network/Interfaces/HttpRequestConfig.h"
#include "Network/Interfaces/HttpRequestManagerLog.h"
#include "Network/Interfaces/IMicroServices.h"
#include "Network/Interfaces/NetworkErrorClassification.h"
#include "Network/Interfaces/NetworkExceptions.h"
#include "Network/Interfaces/NetworkHelpers.h"
#include "Network/Interfaces/RequestContext.h"
#include "Network/Interfaces/RestResponse.h"
#include "Network/Interfaces/TaskContinuations.h"
#include "Network/Proxies/ProxyAuthentication.h"
#include "Network/Requests/HttpRequest.h"
#include "Network/Services/HttpTransportHooks.h"
#include "Network/Services/ManagerEnd.h"
#include "Network/Services/NetworkState.h"
#include "Network/Services/RequestServices.h"
#include "Network/Tasks/OutstandingRequests.h"
#include "Network/Tasks/TokenRefreshes.h"
#include "Network/Telemetry/RequestTelemetry.h"
#include "Network/Transfers/ChunkLoop.h"
#include "Network/Transfers/ChunkLoopRunner.h"
#include "Network/Transfers/DownloadFileStream.h"
#include "Network/Transfers/ResponseBodyPipe.h"
#include "Utilities/UriUtils.h"

namespace network {

// One exchange of a download, owned by its continuations.
struct Downloads::DownloadExchange {
    std::string trackingId;
    // True when this exchange is itself a repeat, sent after a token refresh or after a client
    // error. One flag serves both kinds, so a chain gets one such repeat; a followed redirect
    // starts again with false.
    bool retry;
    std::string pathAndQuery;
    HttpClientPtr client;
    std::string baseAddress;
    DataTransferRequest request;
    // The already wrapped callback, not the caller's bare one. Each exchange of a chain carries a
    // copy, and the copies share the state that lets one final report through.
    TransferFunction callback;
    // Null for a download to memory. For a download to file it is the stream DownloadTarget holds
    // too, handed on unchanged to repeats and redirects.
    OutputStreamPtr output;
    std::map<std::string, std::string> headers;
    // This exchange's own registration, made just before sending. Its cancellation source goes
    // with the send, and the chunk loop stops at its cancel.
    std::shared_ptr<RequestContext> context;
    std::string proxyAddress;
    // Whether the client that sent this exchange had a proxy user name set. It is taken at send
    // time and handed to the proxy manager on a 407, where it separates missing credentials from
    // ones the proxy turned down.
    bool proxyHadCredentials;
    // UTC time of sending, compared later with the network state to tell whether the connection
    // dropped while the answer was awaited.
    int64_t issueTime;
    corlith::source::location location;
    // The downloads that sent it, held by its continuations until it ends.
    std::shared_ptr<Downloads> owner;
    // The client writes the response body into its output end and the chunk loop reads the input
    // end. Wherever the body is not wanted, the input end has to be closed.
    ResponseBodyPipe body;
};

namespace {

using transfer::cancelledResult;
using transfer::outputFileFailure;
using transfer::sendFailure;
using transfer::sendFinal;

// Header names are case-insensitive but the map's keys are not, so find() would miss other
// spellings. The scan lowers both sides: a key "if-none-match" matches the name "If-None-Match".
bool hasHeader(const std::map<std::string, std::string>& headers, const char* name) {
    for (const auto& header : headers) {
        if (StringUtils::toLower(header.first) == StringUtils::toLower(name)) return true;
    }
    return false;
}

// A request that asked "only if changed" may be answered 304; any other cannot be.
bool carriesValidator(const DataTransferRequest& request) {
    return hasHeader(request.headers, "If-None-Match") || hasHeader(request.headers, "If-Modified-Since");
}

// The unchecked file error code a failed response names: a signed decimal number, leading
// blanks and a sign accepted, read up to the first character that is not a digit. Throws
// std::invalid_argument or std::out_of_range when there is none.
int parseErrorCodeHeader(const std::string& value) { return std::stoi(value); }

// Calls the caller's callback until the final report, once; later reports (a failure met while
// an earlier failure was already reported) are dropped with a log line.
TransferFunction finalOnce(TransferFunction callback) {
    // On the heap and shared, because the returned function is copied into continuations on
    // several paths. A flag stored by value would let every copy send its own final report.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    return
        [finished, callback = std::move(callback)](int percent, FinishedFlag final, const std::vector<uint8_t>& bytes,
                                                   const std::string& text, const corlith::Result& result) {
            // Turns away progress reports too once the final one went out, so the caller sees no
            // percentage after the end.
            if (finished->load()) {
                CORLITH_LOG_WARN("A report after the final report of a download was dropped: " << result);
                return;
            }
            // Two final reports may pass the load above at the same time; the atomic exchange lets
            // the first through and shows true to the second. Progress reports stop at final.get()
            // and leave the flag alone.
            if (final.get() && finished->exchange(true)) {
                CORLITH_LOG_WARN("A second final report of a download was dropped: " << result);
                return;
            }
            // The flag is set before the callback runs, so a callback that throws out of its final
            // report still counts as told and gets no second one.
            callLoggingExceptions([&] { callback(percent, final, bytes, text, result); });
        };
}

// The file a download to file writes, from the moment it is open. It takes the target's place
// only when the download succeeds: a failed or cancelled download, or one whose manager went
// away before its final report, leaves nothing of its own behind and the target as it was.
class DownloadTarget {
public:
    // Covers the download that never got its final report: when the last copy of the completion
    // goes away, an attached and unsettled file is removed. With no file attached, or after finish
    // ran, there is nothing to do.
    ~DownloadTarget() {
        Concurrency::streams::ostream stream;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (!mStream.is_valid() || mSettled) return;
            stream = mStream;
        }
        discard(stream);
    }

    // Has to run before the download is started on the stream. A final report that came earlier
    // would find no file in finish and leave the written one unsettled.
    void attach(const Concurrency::streams::ostream& stream) {
        std::lock_guard<std::mutex> lock(mMutex);
        mStream = stream;
    }

    // The final report: a success puts the written file in place of the target; anything else
    // removes it and leaves the target as it was. A success whose file cannot be put in place
    // turns into a failure.
    corlith::Result finish(const corlith::Result& result) {
        Concurrency::streams::ostream stream;
        {
            // The lock covers the check and the mark, while the file work below runs outside it.
            // Marking first means that neither a second call nor the destructor touches the file
            // again.
            std::lock_guard<std::mutex> lock(mMutex);
            // Without an attached stream the download failed before its file was open, for example
            // on an empty host name, so the result passes through unchanged.
            if (!mStream.is_valid() || mSettled) return result;
            mSettled = true;
            stream = mStream;
        }
        // A 304 counts as success but brought no body, so this test has to come before the general
        // success branch. Otherwise the empty new file would replace the good one at the target.
        if (result && result.httpStatusCode() == 304) {
            // Not modified: the file already at the target is the current one.
            std::error_code error;
            // A leftover file does not make the answer wrong, so a failed removal is logged and
            // the 304 is still reported as success.
            if (!DownloadFileStream::discardFileOutputStream(stream, error)) {
                CORLITH_LOG_WARN("Unused download file not removed: " << error.message());
            }
            return result;
        }
        if (result) {
            // The commit can fail although every byte arrived. The written file is then discarded
            // and the caller gets a failure built from the commit's error code instead of the
            // success that came in.
            std::error_code error;
            if (DownloadFileStream::commitFileOutputStream(stream, error)) return result;
            CORLITH_LOG_ERROR("Unable to put the downloaded file in place: " << error.message());
            discard(stream);
            return outputFileFailure(std::system_error(error));
        }
        discard(stream);
        return result;
    }

private:
    static void discard(const Concurrency::streams::ostream& stream) {
        CORLITH_LOG_ERROR("Download failed, removing partial file.");
        // Removal is best effort: the download's own result is already decided, so an error here
        // is logged and not passed on.
        std::error_code error;
        if (!DownloadFileStream::discardFileOutputStream(stream, error)) {
            CORLITH_LOG_WARN("Partial file not removed: " << error.message());
        }
    }

    // Guards mStream and mSettled, since the attach, the final report and the destructor may run
    // on different threads.
    std::mutex mMutex;
    // Not valid until attach; that state is how finish and the destructor know there is no file to
    // settle.
    Concurrency::streams::ostream mStream;
    // The final report came: the file was kept or removed.
    bool mSettled = false;
};

// The completion wrapper of a download to file: every report passes through it, and the final
// one decides the file's fate first.
TransferFunction fileCompletion(const std::shared_ptr<DownloadTarget>& target, TransferFunction callback) {
    // The returned function owns a share of the target, so the target lives as long as any copy of
    // the completion. Releasing the last copy is what triggers the clean-up in its destructor.
    return
        [target, callback = std::move(callback)](int percent, FinishedFlag finished, const std::vector<uint8_t>& bytes,
                                                 const std::string& text, const corlith::Result& result) {
            if (!finished.get()) {
                callback(percent, finished, bytes, text, result);
                return;
            }
            // The file is settled before the caller hears of it, so on success the caller can open
            // the target at once. If the commit fails, a report of 100 percent with success goes
            // out as 0 percent with a failure.
            const corlith::Result final = target->finish(result);
            callback(final ? percent : 0, finished, bytes, text, final);
        };
}

}  // namespace

// The base class is initialised before the members, so services is still set when logContext is
// read; the move into mServices comes after it.
Downloads::Downloads(std::shared_ptr<const RequestServices> services, std::shared_ptr<ChunkLoopRunner> chunkLoops)
    : ILogContext(services->logContext), mServices(std::move(services)), mChunkLoops(std::move(chunkLoops)) {}

// With no micro services configured the URL is used exactly as given.
std::string Downloads::resolveUrl(const std::string& url) const {
    return mServices->microServices ? mServices->microServices->resolveUrl(url) : url;
}

// Compares by base URL, so path and query play no part. A URL with no base, or a setup without
// micro services, counts as not a service URL.
bool Downloads::isServiceBaseUrl(const std::string& url) const {
    const std::string base = HttpRequest::extractBaseUri(url);
    return mServices->microServices && !base.empty() && mServices->microServices->isServiceUrl(base);
}

// --- Starting a download ---

void Downloads::downloadContentToFile(const DataTransferRequest& request, const TransferCallback& callback,
                                      const corlith::source::location& location) {
    // The log gets the length of the local path, not the path itself.
    HRM_LOG_DEBUG("Start content download. Filename length: " << request.localPath.size());
    auto target = std::make_shared<DownloadTarget>();
    // Cancellable from the moment the caller holds the id, through the file's opening too.
    std::shared_ptr<RequestContext> context = mServices->outstanding->registerNewRequest(request.cancellationId());
    TransferFunction caller = gated(context, callback);
    // Order matters here. A final report passes finalOnce, then untilFinalReport, which may turn
    // it into a cancel, then fileCompletion, which keeps or removes the file by that result, and
    // last the caller's gate. With the middle two swapped, a cancelled download could already have
    // replaced the target.
    const TransferFunction completion =
        finalOnce(untilFinalReport(std::move(context), fileCompletion(target, std::move(caller))));

    // Checked on the URL as given and before the file is opened, so a request without a host
    // creates no file. downloadContent checks again, on the resolved URL.
    if (UriUtils::getHostnameFromUrl(request.remoteUri, true).empty()) {
        corlith::assertImpl(__FILE__, __LINE__, __func__, "!hostName.empty()", "");
        HRM_LOG_ERROR(request.toString("EmptyHostName"));
        corlith::Result result = corlith::Result::FailedResultClientError(toCode(RequestManagerError::EmptyUrl));
        result.setNetworkPerformanceTimers(request.getNetworkPerformanceTimers());
        sendFailure(completion, std::string(), result);
        mServices->telemetry->reportRequest(request, 0, RequestStatus::Failed, result);
        return;
    }

    // The continuation may run after the caller has returned, so it copies the request and
    // location and holds self, which keeps the raw this used inside valid. The share in completion
    // keeps the target alive as well.
    whenDone(DownloadFileStream::openFileOutputStream(request.localPath, request.writtenFileDigest),
             [this, self = shared_from_this(), target, completion, request,
              location](pplx::task<Concurrency::streams::ostream> opened) {
                 ThreadUtilities::ScopedThreadName threadName(location);
                 auto failed = [&](const std::string& message, corlith::Result result) {
                     CORLITH_LOG_CTX(corlith::RootLoggerLevel::Error, getLogContext(), message);
                     result.setNetworkPerformanceTimers(request.getNetworkPerformanceTimers());
                     sendFailure(completion, std::string(), result);
                     mServices->telemetry->reportRequest(request, 0, RequestStatus::Failed, result);
                 };
                 try {
                     if (!opened.is_done())
                         corlith::assertImpl(__FILE__, __LINE__, __func__, "outFileTask.is_done()", "");
                     // Rethrows a failure to open, which the handlers below turn into an output
                     // file failure.
                     Concurrency::streams::ostream stream = opened.get();
                     // Attached before the request starts, because downloadContent can report a
                     // final failure before it returns, and that report has to find the file in
                     // order to remove it.
                     target->attach(stream);
                     downloadContent(request, completion,
                                     std::make_shared<Concurrency::streams::basic_ostream<uint8_t>>(stream), location,
                                     false);
                 } catch (const std::exception& e) {
                     failed(std::string("Failed to open file for writing, error: ") + e.what(), outputFileFailure(e));
                 } catch (...) {
                     // Something that is not a std::exception carries no text or code to pass on,
                     // so the general OutputFile error stands in for it.
                     failed("Failed to open file for writing.",
                            corlith::Result::FailedResultClientError(toCode(RequestManagerError::OutputFile)));
                 }
             });
}

void Downloads::downloadContentToMemory(const DataTransferRequest& request, const TransferCallback& callback,
                                        const corlith::source::location& location) {
    HRM_LOG_DEBUG("Start downloading content (cancellationId: " << request.cancellationId() << ")");
    std::shared_ptr<RequestContext> context = mServices->outstanding->registerNewRequest(request.cancellationId());
    TransferFunction caller = gated(context, callback);
    // The same chain as for a file but without fileCompletion, as there is no target to settle.
    // The null output marks the download as one to memory throughout.
    downloadContent(request, finalOnce(untilFinalReport(std::move(context), std::move(caller))), nullptr, location,
                    false);
}

TransferFunction Downloads::gated(const std::shared_ptr<RequestContext>& context, TransferCallback callback) const {
    // The calls object is bound to the manager's end and to this request's cancel before the gate
    // takes it over, so both stops are in place before the first report can arrive.
    auto calls = std::make_shared<CallerCalls>(mServices->end);
    calls->stopAtCancelOf(context);
    return CallerGate::untilManagerEnds(std::move(calls), std::move(callback), &transfer::isFinalReport);
}

TransferFunction Downloads::untilFinalReport(std::shared_ptr<RequestContext> context, TransferFunction callback) {
    // Captures the table of outstanding requests and not this, so a waiting callback does not keep
    // the Downloads object alive. Holding the context here ties the first registration to the
    // whole chain, across redirects and repeats.
    return [outstanding = mServices->outstanding, context = std::move(context), callback = std::move(callback)](
               int percent, FinishedFlag finished, const std::vector<uint8_t>& bytes, const std::string& text,
               const corlith::Result& result) {
        if (!finished.get()) {
            callback(percent, finished, bytes, text, result);
            return;
        }
        // Released before the caller is told, so the registration is already gone while the
        // caller's final callback runs.
        outstanding->releaseOutstandingRequest(context);
        // A cancel that answered true stands, even against a body that was complete by then.
        const bool cancellation = !result && (result.errorCode() == ECANCELED ||
                                              result.errorCode() == toCode(RequestManagerError::Cancelled));
        // A result that already says cancelled keeps its own details. Any other, such as a success
        // at 100 percent that raced with the cancel, goes out as 0 percent with cancelledResult.
        if (context->isCancelled() && !cancellation) {
            callback(0, finished, bytes, text, cancelledResult());
            return;
        }
        callback(percent, finished, bytes, text, result);
    };
}

// Common entry for first sends, repeats and redirects, so everything here is worked out anew for
// each exchange. Callback and output are carried over from the previous one. The retry argument
// says whether the chain has used up its one repeat.
void Downloads::downloadContent(const DataTransferRequest& request, const TransferFunction& callback,
                                const OutputStreamPtr& output, const corlith::source::location& location, bool retry) {
    if (request.remoteUri.empty()) {
        corlith::assertImpl(__FILE__, __LINE__, __func__, "!request.remoteUri.empty()", "");
        sendFailure(callback, std::string(),
                    corlith::Result::FailedResultClientError(toCode(RequestManagerError::EmptyUrl)));
        return;
    }
    // Resolved again on each pass, so a repeat or a redirect target goes through the micro
    // services as the first URL did.
    const std::string url = resolveUrl(request.remoteUri);
    // The base address selects and configures the client, while the path goes into the request
    // message, which the client resolves against that base.
    const std::pair<std::string, std::string> split = UriUtils::getBaseAndPathFromUrl(url, true);
    const std::string& baseAddress = split.first;
    const std::string& path = split.second;
    const std::map<std::string, std::string> headers = request.headers;
    if (baseAddress.empty()) corlith::assertImpl(__FILE__, __LINE__, __func__, "!baseAddress.empty()", "");
    if (baseAddress == path) corlith::assertImpl(__FILE__, __LINE__, __func__, "baseAddress != path", "");

    // Repeats the host check for URLs that the start methods did not see: the resolved one and
    // redirect targets.
    if (UriUtils::getHostnameFromUrl(url, true).empty()) {
        corlith::assertImpl(__FILE__, __LINE__, __func__, "!hostName.empty()", "");
        HRM_LOG_ERROR(request.toString("EmptyHostName"));
        corlith::Result result = corlith::Result::FailedResultClientError(toCode(RequestManagerError::EmptyUrl));
        result.setNetworkPerformanceTimers(request.getNetworkPerformanceTimers());
        sendFailure(callback, std::string(), result);
        mServices->telemetry->reportRequest(request, 0, RequestStatus::Failed, result);
        return;
    }

    HttpRequestConfig settings(baseAddress, true, request.checkCertificateChain, false, request.timeout,
                               request.requestToken(), false, request.requestCompressedResponse,
                               mServices->http2Enabled(), nullptr, nullptr);
    settings.chunkSize = ChunkLoopRunner::transferClientChunkSize(request.timeout);
    // Runs when a client is available, which may be after this function has returned. It therefore
    // captures copies and a shared self; references to the parameters would dangle.
    auto continuation = [self = shared_from_this(), retry, path, callback, request, baseAddress, output, headers,
                         location](HttpClientPtr client) {
        self->_downloadContent(baseAddress, request, callback, output, path, client, location, retry, headers);
    };
    // A pinned download rides a kept client; the others share connections through the
    // transport's pools instead.
    const WaitingRequest waiting{request.cancellationId(),
                                 [callback]() { sendFailure(callback, std::string(), cancelledResult()); }};
    // Both ways get the same continuation and the same waiting entry, so a cancel while the client
    // is awaited is reported through the callback in either case.
    if (request.checkCertificateChain) {
        mServices->clients->sharedHttpClient(settings, waiting, std::move(continuation), location);
    } else {
        mServices->clients->createNewSharedHttpClient(settings, waiting, std::move(continuation), location);
    }
}

void Downloads::_downloadContent(const std::string& baseAddress, const DataTransferRequest& request,
                                 const TransferFunction& callback, const OutputStreamPtr& output,
                                 const std::string& pathAndQuery, const HttpClientPtr& client,
                                 const corlith::source::location& location, bool retry,
                                 const std::map<std::string, std::string>& headers) {
    // For refusals before an answer exists: the failure goes to the callback and then to
    // telemetry, with a size of 0. Each use is followed by leaving the function, as the download
    // is over.
    auto refuse = [&](const corlith::Result& result) {
        sendFailure(callback, std::string(), result);
        mServices->telemetry->reportRequest(request, 0, RequestStatus::Failed, result);
    };
    // The state is tested here and not in downloadContent because time may have passed while the
    // client was awaited. These tests come before the registration, so a refused download
    // registers no exchange.
    if (mServices->network->isShutdown()) {
        HRM_LOG_DEBUG("Already shutdown, skip download");
        refuse(cancelledResult());
        return;
    }
    if (!client) {
        corlith::assertImpl(__FILE__, __LINE__, __func__, "client", "");
        HRM_LOG_DEBUG("Don't have an http client.");
        refuse(corlith::Result::FailedResultClientError(toCode(RequestManagerError::NoHttpClient)));
        return;
    }
    if (!mServices->refreshes->isCredentialed(request.requestToken())) {
        HRM_LOG_DEBUG("Unable to download content, unauthenticated.");
        refuse(corlith::Result::FailedResultClientError(toCode(RequestManagerError::NotAuthenticated)));
        return;
    }
    // Taken from the client that will send, not from current settings, so the address and
    // credentials noted in the exchange describe the proxy this request really goes through.
    const web::web_proxy& proxy = client->client_config().proxy();
    const std::string proxyAddress = proxy.address().to_string();
    // While the user is being asked about this proxy, another request through it would meet the
    // same missing credentials, so it is refused at once and not queued.
    if (mServices->proxies->isProxyPromptOpen(proxyAddress)) {
        HRM_LOG_WARN("Unable to download, proxy authentication is being prompted.");
        refuse(corlith::Result::FailedResultClientError(toCode(RequestManagerError::ProxyPromptRefused)));
        return;
    }

    try {
        std::shared_ptr<RequestContext> context =
            mServices->outstanding->createOutstandingRequest(request.cancellationId());
        // Catches a cancel that came before sending, for instance while the client was awaited.
        // After this point the cancellation source passed with the send takes over.
        if (context->isCancelled()) {
            HRM_LOG_DEBUG("Download cancelled before it was sent");
            refuse(cancelledResult());
            return;
        }
        web::http::http_request message(web::http::methods::GET);
        message.set_request_uri(web::uri(pathAndQuery));
        // Each exchange gets its own tracking id, so a repeat or a redirected request can be told
        // apart from the first in the logs.
        const std::string trackingId = generateTrackingId(mServices->itClient);
        mServices->headers->addCommonHeaders(message, trackingId, client->client_config().oauth2() != nullptr, {},
                                             false);
        // Added after the common headers. In cpprest, add() joins a value to an existing header
        // with a comma and does not replace it, so a name set by both ends up with both values.
        for (const auto& header : headers) message.headers().add(header.first, header.second);

        // Filled by position, so the values must follow the order in which the fields are
        // declared. Several neighbours are strings, and swapping two of those would still compile.
        auto exchange = std::make_shared<DownloadExchange>(
            DownloadExchange{trackingId, retry, pathAndQuery, client, baseAddress, request, callback, output, headers,
                             context, proxyAddress, !proxy.credentials().username().empty(), TimeUtils::getNowUTC(),
                             location, shared_from_this(), ResponseBodyPipe(ChunkLoopRunner::kTransferReadAhead)});
        // Set before sending, so the client writes the body into the pipe as it arrives instead of
        // buffering it all. The answer can then be handled while the body is still coming in.
        message.set_response_stream(exchange->body.output());
        auto answered = [exchange](pplx::task<web::http::http_response> task) {
            // Once the manager has ended (and cancelled it) the download ends here, quietly.
            if (exchange->owner->mServices->end->ended()) {
                // The outcome is handed over and not just ignored, because a PPL task whose
                // exception nobody observes ends the process.
                dropOutcome(task);
                return;
            }
            exchange->owner->handleDownloadResponse(exchange, task);
        };
        // Sent through a replaceable function. The context's cancellation source goes along so
        // that a cancel can reach a request already under way, and answered keeps the exchange,
        // and with it the owner, alive until then.
        overrideable::g_casablancaDownloadFunc(client, message, context->cancellationSource(), request,
                                               std::move(answered));
    } catch (const std::system_error& e) {
        // Caught ahead of std::exception, from which system_error derives, so that the caller gets
        // the system's own error code and text and not the general SendFailed.
        HRM_LOG_ERROR("Failed to create HTTP client (system_error) for downloading content: " << e.what());
        corlith::Result result = corlith::Result::FailedResult(e.code().value(), std::string(), std::string(),
                                                               request.getNetworkPerformanceTimers());
        result.setErrorText(e.what());
        refuse(result);
    } catch (const std::exception& e) {
        HRM_LOG_ERROR("Failed to create HTTP client for downloading content: " << e.what());
        refuse(corlith::Result::FailedResult(toCode(RequestManagerError::SendFailed), std::string(), std::string(),
                                             request.getNetworkPerformanceTimers()));
    } catch (...) {
        HRM_LOG_ERROR("Failed to create HTTP client for downloading content");
        refuse(corlith::Result::FailedResult(toCode(RequestManagerError::SendFailed), std::string(), std::string(),
                                             request.getNetworkPerformanceTimers()));
    }
}

// --- The response continuation ---

void Downloads::handleDownloadResponse(const std::shared_ptr<DownloadExchange>& exchange,
                                       pplx::task<web::http::http_response>& task) {
    // Runs once the response headers are in or the send has failed. Exceptions thrown while the
    // status policy acts on the answer also end in the handlers below, so a redirect or repeat
    // that throws still leads to a final report.
    ThreadUtilities::ScopedThreadName threadName(exchange->location);
    const DataTransferRequest& request = exchange->request;
    const bool disconnected = mServices->network->wasDisconnectedSince(exchange->issueTime);
    // Declared outside the try so that the handlers can see them. A status still 0 in a handler
    // means the failure came before any answer; otherwise it is the status received.
    uint16_t status = 0;
    std::string summary;
    auto fail = [&](const corlith::Result& result) {
        // Whatever the server still sends is not wanted.
        exchange->body.input().close();
        sendFailure(exchange->callback, std::string(), result);
        mServices->telemetry->reportRequest(request, 0, RequestStatus::Failed, result);
    };
    try {
        if (!task.is_done()) corlith::assertImpl(__FILE__, __LINE__, __func__, "responseTask.is_done()", "");
        // Rethrows a transport failure of the send, which the handlers below sort by type.
        web::http::http_response response = task.get();
        status = response.status_code();
        summary = CommonHeaders::logCdnTrackingHeader(response.headers());
        mServices->telemetry->recordStorageTrackingId(request.telemetry.storageTrackingId, summary);
        mServices->proxies->recordProxyAuthScheme(transport::proxy_auth_scheme(response),
                                                  exchange->client->client_config());
        // Comes after the tracking header and the proxy scheme were recorded, so those are kept
        // for every status, failures included.
        applyDownloadStatusPolicy(exchange, response, summary);
    } catch (const web::http::http_exception& e) {
        const std::string what = e.what();
        const int code = transportErrorCode(e.error_code());
        HRM_LOG_DEBUG("Failed to connect to URL in request " << exchange->trackingId
                                                             << ", wasDisconnected: " << (disconnected ? 1 : 0)
                                                             << ", errorCode: " << code << " " << what);
        // Proxy and DNS hear of the failure before any repeat is sent below, since the repeat goes
        // to the same host.
        mServices->proxies->resetProxyIfNeeded(exchange->baseAddress, exchange->proxyAddress, code);
        mServices->dns->reportHostFailure(UriUtils::getHostnameFromUrl(exchange->baseAddress, true));
        if (code == ECANCELED && mServices->network->isShutdown()) {
            // A cancelled transport during shutdown is reported as a plain cancel. Outside
            // shutdown the code goes on to the classification below, and a cancel asked for by the
            // caller is put right later in untilFinalReport.
            fail(cancelledResult());
        } else if (isClientError(code) && !exchange->retry) {
            // First client error of the chain: the kept client is dropped so that the repeat does
            // not get it back, and telemetry notes Retried, not Failed. The callback hears
            // nothing, as the download goes on with a new pipe and retry set to true.
            exchange->body.input().close();
            mServices->clients->removeSharedClient(exchange->baseAddress, request.requestToken());
            mServices->telemetry->reportRequest(request, 0, RequestStatus::Retried,
                                                corlith::Result::BuildResultFromStatusCode(status));
            downloadContent(request, exchange->callback, exchange->output, exchange->location, true);
        } else if (isClientError(code)) {
            // The same kind of error on a repeat ends the download; without the retry flag a host
            // that stays unreachable would be asked over and over.
            fail(corlith::Result::FailedResultClientError(code));
        } else if (isSSLError(code)) {
            HRM_LOG_ERROR("HTTP request was canceled because the request failed the ssl verification check: " << what);
            fail(corlith::Result::FailedResultClientError(code));
        } else {
            // Neither a client nor an SSL error: the transport code is reported together with the
            // status, which is 0 when no answer came.
            fail(corlith::Result::FailedResultWithStatusCode(status, code, std::string()));
        }
    } catch (const too_many_redirects_exception& e) {
        HRM_LOG_DEBUG("Failed to connect to URL in request " << exchange->trackingId << e.what());
        fail(
            corlith::Result::FailedResult(toCode(RequestManagerError::TooManyRedirects), std::string(), std::string()));
    } catch (const redirect_refused_exception& e) {
        HRM_LOG_WARN("Redirect not followed: " << e.what());
        corlith::Result result = corlith::Result::FailedResultWithStatusCode(
            status, toCode(RequestManagerError::RedirectWithoutLocation), std::string());
        result.setErrorText(e.what());
        // The refused redirect is recorded with its reason as a failure of its own, in addition to
        // the request report that fail() sends.
        mServices->telemetry->reportFailure(request, toCode(RequestManagerError::RedirectWithoutLocation), false,
                                            e.what());
        fail(result);
    } catch (const web::uri_exception&) {
        HRM_LOG_WARN("Failed to create URI object for in order to download content, error code "
                     << toCode(RequestManagerError::BadUrl));
        fail(corlith::Result::FailedResultClientError(toCode(RequestManagerError::BadUrl)));
    } catch (const std::system_error& e) {
        HRM_LOG_DEBUG("Failed to connect (system error) to URL in request " << exchange->trackingId
                                                                            << " in order to download content.");
        corlith::Result result = corlith::Result::FailedResultWithStatusCode(status, e.code().value(), std::string());
        result.setErrorText(e.what());
        fail(result);
    } catch (...) {
        HRM_LOG_DEBUG("Failed to connect to URL in request " << exchange->trackingId
                                                             << " in order to download content.");
        // Last resort for exceptions of other types. It makes sure that the pipe is closed and the
        // caller gets a final report.
        fail(corlith::Result::FailedResultWithStatusCode(status, toCode(RequestManagerError::TransferFailed),
                                                         std::string()));
    }
}

// Picks one path by status, and the order of the tests is the rule. A 206 is streamed like a 200,
// while a 404, a 304 to a request without a validator, or a 407 that may not prompt all fall
// through to failDownloadStatus.
void Downloads::applyDownloadStatusPolicy(const std::shared_ptr<DownloadExchange>& exchange,
                                          const web::http::http_response& response, const std::string& summary) {
    const DataTransferRequest& request = exchange->request;
    const uint16_t status = response.status_code();
    if (status >= 200 && status <= 299) {
        streamDownloadBody(exchange, response, summary);
        return;
    }
    // No other answer's body is wanted.
    exchange->body.input().close();
    // Only these redirects are followed. 304 lies between them in number but is not a redirect,
    // and is handled next.
    if (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) {
        followDownloadRedirect(exchange, status, response.headers(), summary);
        return;
    }
    if (status == 304 && carriesValidator(request)) {
        HRM_LOG_DEBUG("Content at URL " << request.uriToLog() << " not modified, status code " << status
                                        << ", trackingId is " << exchange->trackingId);
        // Reported as success at 100 percent without any bytes. DownloadTarget recognises the 304
        // in this result and keeps the existing file, so the status must stay in it.
        corlith::Result result = corlith::Result::SuccessfulResultWithStatusCode(304, 0, std::string());
        result.setETag(CommonHeaders::extractETag(response.headers()));
        sendFinal(exchange->callback, 100, summary, result);
        mServices->telemetry->reportRequest(request, response.headers().content_length(), RequestStatus::Sent, result);
        return;
    }
    if (status == 401) {
        handleDownloadUnauthorized(exchange, summary);
        return;
    }
    // A request that may not prompt the user skips this and fails with its 407 like any other
    // error status.
    if (status == 407 && request.eligibleForProxyPrompt) {
        handleDownloadProxyAuthentication(exchange, response, summary);
        return;
    }
    failDownloadStatus(exchange, status, response.headers(), summary);
}

// Sets up the chunk loop that moves the body from the pipe to the output or the callback, starts
// it and returns at once. The fields of the loop must all be set before start.
void Downloads::streamDownloadBody(const std::shared_ptr<DownloadExchange>& exchange,
                                   const web::http::http_response& response, const std::string& summary) {
    const web::http::http_headers& headers = response.headers();
    const uint64_t contentLength = headers.content_length();
    HRM_LOG_DEBUG("File size for download " << exchange->trackingId << " is " << contentLength);
    auto loop = std::make_shared<ChunkLoop>();
    loop->body = exchange->body.input();
    loop->contentLength = contentLength;
    // Decides whether the announced length can be held against the bytes received. When the
    // transport inflates the body the two differ: a Content-Length of 1000 may come out as 4000
    // bytes and still be complete.
    loop->exactLength = transfer::hasExactLength(
        response, false, transport::inflates_response_body(exchange->client->client_config(), headers));
    loop->output = exchange->output;
    loop->callback = exchange->callback;
    loop->location = exchange->location;
    // Its progress reaches the caller through the request's own calls (exchange->callback).
    loop->calls = std::make_shared<CallerCalls>(mServices->end);
    // A cancel answered true ends the loop before its next piece.
    loop->calls->stopAtCancelOf(exchange->context);
    // Asked in the loop's steps among the same calls; none without a filter, so a plain download
    // takes no step more.
    loop->filter = CallerGate::answerAmongCalls(loop->calls, exchange->request.dataFilter);
    // Arranged before the loop starts, so that the reading end gets to see the end of the body
    // once the response is complete.
    exchange->body.endWhenComplete(response);
    pplx::task<bool> ended = mChunkLoops->start(loop, response);
    // The captured exchange and loop are what keep the pipe, the output and the owner alive while
    // the body is being read.
    whenEnded(ended, [exchange, loop, response, summary](pplx::task<bool> outcome) {
        exchange->owner->finishDownloadBody(exchange, loop, response, summary, outcome);
    });
}

void Downloads::followDownloadRedirect(const std::shared_ptr<DownloadExchange>& exchange, uint16_t status,
                                       const web::http::http_headers& headers, const std::string& summary) {
    const DataTransferRequest& request = exchange->request;
    const std::string location = headerValue(headers, "location");
    // A redirect without a target cannot be followed, so it ends the download as a failure that
    // keeps the redirect's own status.
    if (location.empty()) {
        HRM_LOG_WARN("Received temporary redirect, but found no location in header.");
        mServices->telemetry->reportFailure(request, toCode(RequestManagerError::RedirectWithoutLocation), false,
                                            std::string());
        const corlith::Result result = corlith::Result::FailedResultWithStatusCode(
            status, toCode(RequestManagerError::RedirectWithoutLocation), std::string());
        sendFinal(exchange->callback, 0, summary, result);
        mServices->telemetry->reportRequest(request, 0, RequestStatus::Failed, result);
        return;
    }
    // Judged by the target's base URL, as the REST path judges its redirects.
    const DataTransferRequest next =
        request.redirect(location, [this](const std::string& url) { return isServiceBaseUrl(url); });
    // Closes this exchange in telemetry as Redirected. The callback is not called, because the
    // caller gets one final report for the whole chain.
    mServices->telemetry->reportRequest(request, 0, RequestStatus::Redirected,
                                        corlith::Result::BuildResultFromStatusCode(status));
    // The redirected request starts with retry false, so its target may use one token refresh or
    // client error repeat of its own. What was used up before the redirect does not count.
    downloadContent(next, exchange->callback, exchange->output, exchange->location, false);
}

void Downloads::failDownloadStatus(const std::shared_ptr<DownloadExchange>& exchange, uint16_t status,
                                   const web::http::http_headers& headers, const std::string& summary) {
    const DataTransferRequest& request = exchange->request;
    HRM_LOG_DEBUG("Failed to download content at URL " << request.uriToLog() << ", status code " << status
                                                       << ", trackingId is " << exchange->trackingId);
    corlith::Result result =
        corlith::Result::FailedResultWithStatusCode(status, toCode(RequestManagerError::TransferFailed), std::string());
    const std::string errorCodes = headerValue(headers, "Orvan-Corlith-Error-Codes");
    if (!errorCodes.empty()) {
        try {
            // A header of "12" or "12 denied" sets 12. One such as "denied" makes the parser
            // throw; that is logged, and the failure goes out without a file error code.
            result.setUncheckedFileErrorCode(parseErrorCodeHeader(errorCodes));
        } catch (const std::exception& e) {
            HRM_LOG_WARN("Exception thrown: " << e.what());
        }
    }
    sendFinal(exchange->callback, 0, summary, result);
    mServices->telemetry->reportRequest(request, 0, RequestStatus::Failed, result);
}

// Answers a 401 by refreshing the token once and sending the request again. The refresh ends
// later, in finishDownloadTokenRefresh or in the cancel branch of giveUp, so nothing is reported
// here when one is started.
void Downloads::handleDownloadUnauthorized(const std::shared_ptr<DownloadExchange>& exchange,
                                           const std::string& summary) {
    const DataTransferRequest& request = exchange->request;
    const RequestToken token = request.requestToken();
    auto giveUp = [&](RequestManagerError error) {
        const corlith::Result result = corlith::Result::FailedResultWithStatusCode(401, toCode(error), std::string());
        sendFailure(exchange->callback, summary, result);
        mServices->telemetry->reportRequest(request, 0, RequestStatus::Failed, result);
    };
    // Ends the cycle: had a repeat been allowed to refresh again, a server that keeps answering
    // 401 would cause endless refreshes.
    if (exchange->retry) {
        HRM_LOG_DEBUG("Giving up, 401 resulting in a 401 after token refresh."
                      << ", trackingId is " << exchange->trackingId);
        giveUp(RequestManagerError::UnauthorizedAfterRefresh);
        return;
    }
    // Without a token kind there is nothing to refresh, so a repeat would get the same 401.
    if (token == RequestToken::None) {
        HRM_LOG_DEBUG("Giving up: 401 but we have no credentials to provide."
                      << ", trackingId is " << exchange->trackingId);
        giveUp(RequestManagerError::UnauthorizedWithoutToken);
        return;
    }
    // Opens the refresh phase in the timers; finishDownloadTokenRefresh closes it with
    // TokenRefreshEnd.
    request.getNetworkPerformanceTimers()->setTime(TimeUtils::getSteadyClockNowInMilliSeconds(),
                                                   PhasePoint::TokenRefreshStart);
    // Runs after this function has returned, hence the copies of exchange and summary. The guard
    // is there because no code of the download is above it on the stack to catch an exception.
    auto finish = [exchange, summary](const corlith::Result& refreshed) {
        callLoggingExceptions([&] { exchange->owner->finishDownloadTokenRefresh(exchange, summary, refreshed); });
    };
    TokenRefreshes::Attempt attempt;
    attempt.cancellationId = request.cancellationId();
    attempt.token = token;
    attempt.timeout = request.timeout;
    // Success and most endings without success meet in finish, which decides by the result it is
    // given. A cancel is the one ending that goes its own way.
    attempt.repeat = finish;
    attempt.giveUp = [exchange, summary, finish](TokenRefreshes::Ending ending, const corlith::Result& refreshed,
                                                 const std::string&) {
        // Reported straight away as cancelled, without passing through finishDownloadTokenRefresh,
        // which would count it as a token failure in telemetry.
        if (ending == TokenRefreshes::Ending::Cancelled) {
            callLoggingExceptions([&] {
                CORLITH_LOG_DEBUG("A download was cancelled while its token was refreshed");
                sendFailure(exchange->callback, summary, cancelledResult());
                exchange->owner->mServices->telemetry->reportRequest(exchange->request, 0, RequestStatus::Failed,
                                                                     cancelledResult());
            });
            return;
        }
        // A refresh that could not be asked or did not answer fails as one that failed.
        finish(ending == TokenRefreshes::Ending::Failed
                   ? refreshed
                   : corlith::Result::FailedResultWithStatusCode(
                         401, getTokenErrorCode(exchange->request.requestToken()), std::string()));
    };
    mServices->refreshes->refreshAndRepeat(std::move(attempt), exchange->location);
}

void Downloads::finishDownloadTokenRefresh(const std::shared_ptr<DownloadExchange>& exchange,
                                           const std::string& summary, const corlith::Result& refreshed) {
    ThreadUtilities::ScopedThreadName threadName(exchange->location);
    const DataTransferRequest& request = exchange->request;
    const RequestToken token = request.requestToken();
    // Set before the result is looked at, so the phase is closed for a failed refresh too.
    request.getNetworkPerformanceTimers()->setTime(TimeUtils::getSteadyClockNowInMilliSeconds(),
                                                   PhasePoint::TokenRefreshEnd);
    // The caller is given the refresh's own result, while telemetry gets the error code belonging
    // to the kind of token. Someone comparing the two will see different codes for the same
    // failure.
    if (!refreshed) {
        HRM_LOG_DEBUG("Failed to refresh " << toString(token) << " bearer."
                                           << ", trackingId is " << exchange->trackingId);
        const int tokenErrorCode = getTokenErrorCode(token);
        mServices->telemetry->reportFailure(request, tokenErrorCode, false, std::string());
        sendFailure(exchange->callback, summary, refreshed);
        mServices->telemetry->reportRequest(
            request, 0, RequestStatus::Failed,
            corlith::Result::FailedResult(tokenErrorCode, std::string(), std::string()));
        return;
    }
    // A kept client holds the token it was made with: the repeat needs one with the new token.
    mServices->clients->removeSharedClient(exchange->baseAddress, token);
    // This exchange is closed as Retried before the repeat reports for itself, so each exchange
    // has its own entry.
    mServices->telemetry->reportRequest(request, 0, RequestStatus::Retried, refreshed);
    // Sent with retry true, so that another 401 is given up as UnauthorizedAfterRefresh.
    downloadContent(request, exchange->callback, exchange->output, exchange->location, true);
}

void Downloads::handleDownloadProxyAuthentication(const std::shared_ptr<DownloadExchange>& exchange,
                                                  const web::http::http_response& response,
                                                  const std::string& summary) {
    const std::string proxyAuthenticate = headerValue(response.headers(), "Proxy-Authenticate");
    // The answer's state: no outstanding registration is held while the proxy manager decides.
    const DataTransferRequest request = exchange->request;
    const TransferFunction callback = exchange->callback;
    const OutputStreamPtr output = exchange->output;
    const corlith::source::location location = exchange->location;
    // Passed on unchanged to the request sent after the prompt: answering a proxy does not use up
    // the one repeat, and does not give back one already used.
    const bool retry = exchange->retry;
    auto answer = [self = shared_from_this(), request, callback, output, location, retry,
                   summary](bool credentialsAvailable) {
        callLoggingExceptions([&] {
            if (!credentialsAvailable) {
                // No credentials were obtained, so a new request would meet the same 407. The
                // download ends with that status.
                sendFailure(callback, summary,
                            corlith::Result::FailedResultWithStatusCode(
                                407, toCode(RequestManagerError::NoProxyCredentials), std::string()));
                return;
            }
            // Every client is built again, with the proxy credentials the manager holds now.
            self->mServices->clients->clearSharedHTTPClients();
            // Must follow the clearing of the clients, since a kept client would go on using the
            // proxy settings it was built with.
            self->downloadContent(request, callback, output, location, retry);
        });
    };
    // Lets a cancel end the download while the credentials are awaited, when no request is under
    // way that could be aborted.
    const WaitingRequest waiting{request.cancellationId(),
                                 [callback, summary]() { sendFailure(callback, summary, cancelledResult()); }};
    // Used when the question itself is turned down, as distinct from an answer without
    // credentials: the error is ProxyPromptRefused, not NoProxyCredentials.
    auto refused = [self = shared_from_this(), exchange, summary] {
        const corlith::Result result = corlith::Result::FailedResultWithStatusCode(
            407, toCode(RequestManagerError::ProxyPromptRefused), std::string());
        sendFailure(exchange->callback, summary, result);
        self->mServices->telemetry->reportRequest(exchange->request, 0, RequestStatus::Failed, result);
    };
    mServices->proxies->askForProxyCredentials(exchange->proxyAddress, proxyAuthenticate, exchange->proxyHadCredentials,
                                               waiting, std::move(answer), std::move(refused), CORLITH_LOCATION);
}

// --- The completion step ---

void Downloads::finishDownloadBody(const std::shared_ptr<DownloadExchange>& exchange,
                                   const std::shared_ptr<ChunkLoop>& loop, const web::http::http_response& response,
                                   const std::string& summary, pplx::task<bool>& outcome) {
    // First half of the ending: takes the loop's outcome and closes the output. The report is left
    // to reportDownloadBodyEnd, because closing may fail and has to be known about first.
    ThreadUtilities::ScopedThreadName threadName(ChunkLoopRunner::kEndStepName, exchange->location);
    const DataTransferRequest& request = exchange->request;
    HRM_LOG_DEBUG("Download completed for " << exchange->trackingId);
    bool bodyEnded = false;
    try {
        // True when the body was read to its end, false when the loop stopped early and left its
        // reason in loop->failure.
        bodyEnded = outcome.get();
    } catch (const std::exception& e) {
        // The loop reports its own failures; one it let through still gets its final report.
        HRM_LOG_ERROR("Download stopped by an exception: " << e.what());
        const corlith::Result result =
            corlith::Result::FailedResult(toCode(RequestManagerError::TransferFailed), std::string(), std::string());
        sendFailure(exchange->callback, summary, result);
        mServices->telemetry->reportRequest(request, 0, RequestStatus::Failed, result);
        return;
    }
    // Closed after the loop has ended, so no piece is still being written. A download to memory
    // has no stream and gets a finished task, which lets both kinds share the steps below.
    pplx::task<void> closed = exchange->output ? exchange->output->close() : pplx::task_from_result();
    // A close that is already done is reported on this thread, as is the case for a download to
    // memory; otherwise a continuation makes the same call later.
    if (closed.is_done()) {
        reportDownloadBodyEnd(exchange, loop, response, summary, bodyEnded, closed);
        return;
    }
    // The file is closed inside close; the task it returns ends only once a pool thread ran the
    // library's continuation of it, so it is not waited for here.
    whenEnded(closed, [exchange, loop, response, summary, bodyEnded](pplx::task<void> done) {
        exchange->owner->reportDownloadBodyEnd(exchange, loop, response, summary, bodyEnded, done);
    });
}

void Downloads::reportDownloadBodyEnd(const std::shared_ptr<DownloadExchange>& exchange,
                                      const std::shared_ptr<ChunkLoop>& loop, const web::http::http_response& response,
                                      const std::string& summary, bool bodyEnded, pplx::task<void>& closed) {
    // Second half of the ending, entered with closed already finished, so get() below does not
    // block and just gives its outcome.
    ThreadUtilities::ScopedThreadName threadName(ChunkLoopRunner::kEndStepName, exchange->location);
    const DataTransferRequest& request = exchange->request;
    auto failed = [&](const corlith::Result& result) {
        sendFailure(exchange->callback, summary, result);
        mServices->telemetry->reportRequest(request, 0, RequestStatus::Failed, result);
    };
    if (!bodyEnded) {
        try {
            // Called to observe a possible exception of the close. It is swallowed, because the
            // reason the loop stopped matters more to the caller than a close that failed
            // afterwards.
            closed.get();  // done: its outcome only
        } catch (...) {
        }
        // Why the loop ended unfinished, reported from this last step of the transfer's own.
        if (loop->failure) sendFailure(exchange->callback, std::string(), *loop->failure);
        return;
    }
    try {
        // A throw here means the last bytes may not have reached the file, so the success is built
        // after this line and not before.
        closed.get();  // done: its outcome only
        corlith::Result result = corlith::Result::SuccessfulResult(0);
        result.setNetworkPerformanceTimers(request.getNetworkPerformanceTimers());
        result.setETag(CommonHeaders::extractETag(response.headers()));
        // For a download to file this call also puts the file in place, through
        // DownloadTarget::finish. That is why the stream has to be closed by now.
        sendFinal(exchange->callback, 100, summary, result);
        // The size sent to telemetry is the announced Content-Length, not a count of the bytes
        // received, so it can differ from the file's size when the body was inflated.
        mServices->telemetry->reportRequest(request, loop->contentLength, RequestStatus::Sent, result);
    } catch (const web::http::http_exception& e) {
        const int code = transportErrorCode(e.error_code());
        HRM_LOG_DEBUG("Exception thrown while downloading file"
                      << ", errorCode: " << code << " " << e.what());
        failed(corlith::Result::FailedResult(code, std::string(), std::string()));
    } catch (const std::exception& e) {
        HRM_LOG_ERROR("Unable to close file handle: " << e.what());
        // The body arrived whole but the file could not be closed, so this counts as an output
        // file failure and not as a transfer error.
        failed(outputFileFailure(e));
    } catch (...) {
        HRM_LOG_ERROR("Unable to close file handle");
        failed(corlith::Result::FailedResultClientError(toCode(RequestManagerError::OutputFile)));
    }
}

}  // namespace network
