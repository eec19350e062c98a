#include "Network/Transfers/ChunkLoopRunner.h"

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <cpprest/http_client.h>

#include "Core/Assert.h"
#include "Core/NetworkClientErrors.h"
#include "Core/RequestManagerError.h"
#include "Core/ThreadUtilities.h"
#include "Network/Interfaces/HttpMessageHelpers.h"
#include "Network/Interfaces/HttpRequestManagerLog.h"
#include "Network/Interfaces/NetworkErrorClassification.h"
#include "Network/Interfaces/NetworkTypes.h"
#include "Network/Interfaces/TaskContinuations.h"
#include "Network/Services/NetworkState.h"
#include "Network/Services/RequestServices.h"
#include "Network/Telemetry/FileTransferUtils.h"
#include "Network/Transfers/ChunkLoop.h"

namespace network {

using transfer::outputFileFailure;

namespace {

const std::vector<uint8_t> kNoBytes;

}  // namespace

namespace {

// The failure a transport exception stands for, as the chunk loop reports it.
corlith::Result transferFailure(const web::http::http_exception& e) {
    const int code = transportErrorCode(e.error_code());
    CORLITH_LOG_DEBUG("Exception thrown while downloading file"
                      << ", errorCode: " << code << " " << e.what());
    if (isClientError(code)) return corlith::Result::FailedResultClientError(code);
    if (isSSLError(code)) {
        CORLITH_LOG_ERROR(
            "HTTP request was canceled because the request failed the ssl verification check: " << e.what());
        return corlith::Result::FailedResultClientError(code);
    }
    return corlith::Result::FailedResult(code, std::string(), std::string());
}

corlith::Result readFailure() {
    return corlith::Result::FailedResult(toCode(RequestManagerError::TransferFailed), std::string(), std::string());
}

corlith::Result transformFailure() {
    return corlith::Result::FailedResultClientError(toCode(RequestManagerError::ChunkTransformFailed));
}

pplx::task<size_t> startWrite(Concurrency::streams::basic_ostream<uint8_t>& output, const uint8_t* data, size_t size) {
    if (size == 0) return pplx::task_from_result<size_t>(0);
    if (!output.is_open()) throw std::runtime_error("stream not set up for output of data");
    return output.streambuf().putn_nocopy(data, size);
}

// Throws unless the finished write took all `size` bytes.
void checkWritten(pplx::task<size_t>& written, size_t size) {
    const size_t took = written.get();
    if (took != size)
        throw std::runtime_error("the output stream took " + std::to_string(took) + " of " + std::to_string(size) +
                                 " bytes");
}

}  // namespace

size_t ChunkLoopRunner::transferClientChunkSize(std::chrono::seconds timeout) {
    constexpr size_t kSmallest = 64 * 1024;
    constexpr size_t kLargest = 1024 * 1024;
    timeout = effectiveTimeout(timeout);
    if (static_cast<uint64_t>(timeout.count()) >= kLargest / kSlowestLinkBytesPerSecond) return kLargest;
    const size_t size = static_cast<size_t>(timeout.count()) * kSlowestLinkBytesPerSecond;
    return std::max(kSmallest, size / kSmallest * kSmallest);
}

ChunkLoopRunner::ChunkLoopRunner(std::shared_ptr<const RequestServices> services)
    : ILogContext(services->logContext), mServices(std::move(services)) {}

pplx::task<bool> ChunkLoopRunner::start(const std::shared_ptr<ChunkLoop>& loop,
                                        const web::http::http_response& response) {
    loop->runner = shared_from_this();
    // The loop's end is the request's own step, served first: its final report, a failure's too
    // (loop->failure), goes to the caller through the request's calls, behind every piece.
    pplx::task<bool> ended = pplx::create_task(loop->ended, pplx::task_options(firstServedThreads()));
    // The body's failure, its time-out among them, is met served first too, also while a step of
    // the loop waits for a thread behind callers' held callbacks.
    whenEnded(pplx::create_task(response._get_impl()->_get_data_available()),
              [loop](pplx::task<utility::size64_t> arrived) {
                  try {
                      arrived.wait();  // done: this continuation runs once it is
                  } catch (...) {
                      failWhileQueued(loop, std::current_exception());
                  }
              });
    // Its pieces go to caller code: the loop starts among the request's calls (after a raw
    // request's headers, say), never on the lane served first its starter runs on.
    queueStep(loop, [loop] {
        ThreadUtilities::ScopedThreadName threadName(loop->location);
        loop->runner->run(loop);
    });
    return ended;
}

void ChunkLoopRunner::queueStep(const std::shared_ptr<ChunkLoop>& loop, std::function<void()> step) {
    std::exception_ptr failed;
    {
        std::lock_guard<std::mutex> lock(loop->stepMutex);
        loop->queued = true;
        failed = loop->bodyFailure;
    }
    // The body failed before this step was queued: the transfer ends served first, and the step
    // finds it ended.
    if (failed) onFirstServedThread([loop, failed] { failWhileQueued(loop, failed); });
    loop->calls->post([loop, step = std::move(step)] {
        {
            std::lock_guard<std::mutex> lock(loop->stepMutex);
            // Ended by its body's failure while this step waited: nothing is left to do.
            if (loop->finished) return;
            loop->queued = false;
            loop->running = true;
        }
        step();
    });
}

void ChunkLoopRunner::failWhileQueued(const std::shared_ptr<ChunkLoop>& loop, std::exception_ptr failure) {
    {
        std::lock_guard<std::mutex> lock(loop->stepMutex);
        if (loop->finished) return;
        if (loop->running || !loop->queued) {
            loop->bodyFailure = failure;
            return;
        }
        loop->finished = true;
    }
    ThreadUtilities::ScopedThreadName threadName(kEndStepName, loop->location);
    // The piece the waiting step holds is not passed on: the caller hears of the failure, in
    // order after what it was handed before.
    try {
        std::rethrow_exception(failure);
    } catch (...) {
        loop->runner->failRead(loop);
    }
}

void ChunkLoopRunner::end(const std::shared_ptr<ChunkLoop>& loop, bool bodyEnded) {
    {
        std::lock_guard<std::mutex> lock(loop->stepMutex);
        loop->finished = true;
        loop->running = false;
    }
    // The rest of the body is not wanted; a client still receiving it stops.
    if (!bodyEnded) loop->body.close();
    loop->ended.set(bodyEnded);
}

void ChunkLoopRunner::run(const std::shared_ptr<ChunkLoop>& loop) {
    for (;;) {
        if (loop->output && !loop->output->is_open()) {
            corlith::assertImpl(__FILE__, __LINE__, __func__, "fileStream->is_open()", "");
        }
        // A cancel answered true, or the shutdown, ends the transfer before its next piece: nothing
        // but the final report reaches the caller after it.
        if (mServices->network->isShutdown() || loop->calls->cancelled()) {
            stop(loop);
            return;
        }
        Read read;
        try {
            read = loop->body.next(loop->readAvailable);
        } catch (...) {
            failRead(loop);
            return;
        }
        if (!read.is_done()) {
            {
                std::lock_guard<std::mutex> lock(loop->stepMutex);
                loop->running = false;
            }
            whenDoneInside(read, [loop](Read finished) { afterRead(loop, finished); });
            return;
        }
        if (!takeChunk(loop, read)) return;
    }
}

void ChunkLoopRunner::afterRead(const std::shared_ptr<ChunkLoop>& loop, Read& read) {
    // Where the read ended (an I/O thread, as a rule), only to choose the lane of what follows.
    bool ends = true;
    try {
        const std::vector<uint8_t>* piece = read.get();
        ends = piece == nullptr || piece->empty();
    } catch (...) {
    }
    if (ends) {
        // The body's end or failure, its time-out among them: the request's own step, served
        // first, which callers' held callbacks do not delay. What it reports goes to the
        // caller through the request's calls.
        onFirstServedThread([loop, read] {
            ThreadUtilities::ScopedThreadName threadName(kEndStepName, loop->location);
            Read done = read;
            resume(loop, done);
        });
        return;
    }
    // A piece for caller code: among the request's calls, on a completion thread of the
    // ordinary lane. The one that went idle last takes it, so the pieces of a transfer that
    // waits for the network now and then stay on one warm thread. A pool that hands each piece
    // to the thread idle longest moves the transfer to another thread at each wait, and a
    // caller writing into a pipe then often wakes on its reader's core and shares that core
    // with it.
    queueStep(loop, [loop, read] {
        Read done = read;
        resume(loop, done);
    });
}

void ChunkLoopRunner::resume(const std::shared_ptr<ChunkLoop>& loop, Read& read) {
    ThreadUtilities::ScopedThreadName threadName(loop->location);
    if (loop->runner->takeChunk(loop, read)) loop->runner->run(loop);
}

bool ChunkLoopRunner::takeChunk(const std::shared_ptr<ChunkLoop>& loop, Read& read) {
    const std::vector<uint8_t>* piece = nullptr;
    try {
        if (!read.is_done()) corlith::assertImpl(__FILE__, __LINE__, __func__, "bytesReadTask.is_done()", "");
        piece = read.get();
    } catch (...) {
        return failRead(loop);
    }

    const size_t count = piece ? piece->size() : 0;
    if (count == 0) {
        if (loop->exactLength && loop->bytesDone != loop->contentLength) {
            HRM_LOG_WARN("The body ended after " << loop->bytesDone << " of its " << loop->contentLength << " bytes");
            return fail(loop, readFailure());
        }
        end(loop, true);
        return false;
    }

    const int percent = FileTransferUtils::calculateProgressPercent(loop->bytesDone, count, loop->contentLength);
    const bool lastChunk = loop->contentLength > 0 && loop->bytesDone + count >= loop->contentLength;
    if (loop->output) return writeChunk(loop, *piece, lastChunk, percent);
    if (!passChunk(loop, *piece, lastChunk, percent)) return false;
    loop->bytesDone += count;
    return true;
}

bool ChunkLoopRunner::writeChunk(const std::shared_ptr<ChunkLoop>& loop, const std::vector<uint8_t>& chunk,
                                 bool lastChunk, int percent) {
    pplx::task<size_t> written;
    const size_t count = chunk.size();
    size_t size = count;
    try {
        const uint8_t* data = chunk.data();
        if (loop->filter) {
            std::optional<std::vector<uint8_t>> filtered = loop->filter(chunk, lastChunk);
            // Not asked: the request was cancelled, or the manager ended, since the piece came.
            if (!filtered) return stop(loop);
            loop->transformed = std::move(*filtered);
            data = loop->transformed.data();
            size = loop->transformed.size();
        }
        written = startWrite(*loop->output, data, size);
    } catch (...) {
        return failWrite(loop);
    }
    if (written.is_done()) return wroteChunk(loop, written, size, count, percent);
    // A write that ends later (the request manager's own files end theirs before they return)
    // is not waited for: the loop goes on from its end.
    whenDone(written, [loop, size, count, percent](pplx::task<size_t> finished) {
        ThreadUtilities::ScopedThreadName threadName(loop->location);
        if (loop->runner->wroteChunk(loop, finished, size, count, percent)) loop->runner->run(loop);
    });
    return false;
}

bool ChunkLoopRunner::wroteChunk(const std::shared_ptr<ChunkLoop>& loop, pplx::task<size_t>& written, size_t size,
                                 size_t count, int percent) {
    try {
        checkWritten(written, size);
    } catch (...) {
        return failWrite(loop);
    }
    callLoggingExceptions([&] {
        loop->callback(percent, FinishedFlag(false), kNoBytes, std::string(), corlith::Result::SuccessfulResult(0));
    });
    loop->bytesDone += count;
    return true;
}

bool ChunkLoopRunner::passChunk(const std::shared_ptr<ChunkLoop>& loop, const std::vector<uint8_t>& chunk,
                                bool lastChunk, int percent) {
    // The callback reads the chunk where the transport received it (see ResponseBodyPipe).
    if (!loop->filter) {
        callLoggingExceptions([&] {
            loop->callback(percent, FinishedFlag(false), chunk, std::string(), corlith::Result::SuccessfulResult(0));
        });
        return true;
    }
    std::optional<std::vector<uint8_t>> bytes;
    try {
        bytes = loop->filter(chunk, lastChunk);
    } catch (const std::exception& e) {
        HRM_LOG_WARN("Exception thrown during data transformation: " << e.what());
        return fail(loop, transformFailure());
    } catch (...) {
        HRM_LOG_WARN("Exception thrown during data transformation");
        return fail(loop, transformFailure());
    }
    // Not asked: the request was cancelled, or the manager ended, since the piece came.
    if (!bytes) return stop(loop);
    callLoggingExceptions([&] {
        loop->callback(percent, FinishedFlag(false), *bytes, std::string(), corlith::Result::SuccessfulResult(0));
    });
    return true;
}

bool ChunkLoopRunner::failRead(const std::shared_ptr<ChunkLoop>& loop) {
    try {
        throw;
    } catch (const web::http::http_exception& e) {
        return fail(loop, mServices->network->isShutdown() ? transfer::cancelledResult() : transferFailure(e));
    } catch (const std::exception& e) {
        HRM_LOG_WARN("Failed to read the next chunk, error: " << e.what());
    } catch (...) {
        HRM_LOG_WARN("Failed to read the next chunk");
    }
    return fail(loop, readFailure());
}

bool ChunkLoopRunner::failWrite(const std::shared_ptr<ChunkLoop>& loop) {
    try {
        throw;
    } catch (const std::exception& e) {
        HRM_LOG_WARN("Failed to write chunk to file: " << e.what());
        return fail(loop, outputFileFailure(e));
    } catch (...) {
        HRM_LOG_WARN("Failed to write chunk to file for no reason");
        return fail(loop, corlith::Result::FailedResultClientError(toCode(RequestManagerError::OutputFile)));
    }
}

bool ChunkLoopRunner::stop(const std::shared_ptr<ChunkLoop>& loop) {
    const bool shutdown = mServices->network->isShutdown();
    HRM_LOG_WARN("The transfer was cancelled, or the framework is shutting down: the download stops.");
    // Closed inside close; its task is not waited for.
    if (loop->output) dropOutcomeWhenDone(loop->output->close());
    // A cancel reports what the transport's cancellation of the body would have.
    return fail(loop, shutdown ? transfer::cancelledResult()
                               : corlith::Result::FailedResult(ECANCELED, std::string(), std::string()));
}

bool ChunkLoopRunner::fail(const std::shared_ptr<ChunkLoop>& loop, const corlith::Result& result) {
    loop->failure = result;
    end(loop, false);
    return false;
}

}  // namespace network
