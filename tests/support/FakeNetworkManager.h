#pragma once

// A stand-in for the network manager in tests of code that reaches the network only
// through network::INetworkManager. It records every request and lets the test answer:
// REST requests with a RestResponse, downloads by writing a real file (or handing bytes to
// a download to memory) with progress reports, region lookups with a RegionInfo.
//
// Answers given by a test call (answerRest, serveDownload, ...) run the caller's callback
// on the test's thread. Answers given by a responder run on a thread of their own, as the
// real network's continuations do; those threads are joined when the fake goes. No lock is
// held while a callback runs, so callbacks may send further requests.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "Core/Guid.h"
#include "Core/RequestManagerError.h"
#include "Core/Result.h"
#include "Network/Interfaces/INetworkManager.h"
#include "Network/Interfaces/RegionInfo.h"
#include "Network/Interfaces/RestResponse.h"
#include "Network/Requests/DataTransferRequest.h"
#include "Network/Requests/RestRequest.h"
#include "Network/Requests/WrittenFileDigest.h"
#include "Network/Services/ManagerEnd.h"
#include "Network/Telemetry/FileTransferUtils.h"

namespace testsupport {

class FakeNetworkManager : public network::INetworkManager {
public:
    // How a download is answered.
    struct DownloadAnswer {
        // The body: written to the request's localPath, or handed over in chunks for a
        // download to memory.
        std::string content;
        // Bytes per progress report; the body is reported in ceil(size / chunkSize) steps. A
        // download to memory passes each chunk through the request's dataFilter, when set.
        size_t chunkSize = 4096;
        // When set, the download fails with this result after the body (if any) was written.
        std::optional<corlith::Result> failure;
        // The CDN tracking text of every report.
        std::string trackingText;
    };

    using RestResponder = std::function<std::optional<network::RestResponse>(const network::RestRequest&)>;
    using DownloadResponder = std::function<std::optional<DownloadAnswer>(const network::DataTransferRequest&)>;

    struct RestCall {
        network::RestRequest request;
        network::RestResponseFunction callback;
        corlith::guid cancellationId;
        bool answered = false;
    };

    struct DownloadCall {
        network::DataTransferRequest request;
        network::TransferFunction callback;
        bool toFile = true;
        bool finished = false;
    };

    // The code of the failed result a cancelled download reports.
    static constexpr int kCancelledDownloadCode = network::toCode(network::RequestManagerError::Cancelled);

    FakeNetworkManager() = default;
    FakeNetworkManager(const FakeNetworkManager&) = delete;
    FakeNetworkManager& operator=(const FakeNetworkManager&) = delete;

    ~FakeNetworkManager() override {
        std::vector<std::thread> workers;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            workers.swap(mWorkers);
        }
        for (std::thread& worker : workers) {
            // The last owner can be a handler running on one of our own threads; that thread
            // cannot join itself, so it is left to finish on its own.
            if (worker.get_id() == std::this_thread::get_id()) {
                worker.detach();
            } else {
                worker.join();
            }
        }
    }

    // --- Set-up ---

    // Answers every later REST request for which it returns a response.
    void setRestResponder(RestResponder responder) {
        std::lock_guard<std::mutex> lock(mMutex);
        mRestResponder = std::move(responder);
    }
    // Answers every later download for which it returns an answer.
    void setDownloadResponder(DownloadResponder responder) {
        std::lock_guard<std::mutex> lock(mMutex);
        mDownloadResponder = std::move(responder);
    }
    // Answers every later region lookup with this info; without it lookups stay pending.
    void setRegionAnswer(std::optional<network::RegionInfo> info) {
        std::lock_guard<std::mutex> lock(mMutex);
        mRegionAnswer = std::move(info);
    }
    void setNonAuthenticated(bool value) {
        std::lock_guard<std::mutex> lock(mMutex);
        mNonAuthenticated = value;
    }
    void setServiceCatalogueUrl(const std::string& url) {
        std::lock_guard<std::mutex> lock(mMutex);
        mServiceCatalogueUrl = url;
    }

    // --- What was asked ---

    std::vector<network::RestRequest> restRequests() const {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<network::RestRequest> requests;
        for (const RestCall& call : mRestCalls) requests.push_back(call.request);
        return requests;
    }
    std::vector<network::DataTransferRequest> downloads() const {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<network::DataTransferRequest> requests;
        for (const DownloadCall& call : mDownloads) requests.push_back(call.request);
        return requests;
    }
    std::vector<corlith::guid> cancelledIds() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mCancelledIds;
    }
    size_t regionLookups() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRegionCallbacks.size();
    }
    int shutdownCount() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mShutdownCount;
    }
    size_t rawRequestCount() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRawRequests;
    }

    // Waits until at least `count` REST requests (downloads) were made; false on time-out.
    bool waitForRestRequests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, timeout, [&] { return mRestCalls.size() >= count; });
    }
    bool waitForDownloads(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, timeout, [&] { return mDownloads.size() >= count; });
    }

    // --- Answers given by the test (on its own thread) ---

    // Calls the callback of REST request `index` (in the order made) with the response.
    void answerRest(size_t index, const network::RestResponse& response) {
        network::RestResponseFunction callback;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            RestCall& call = mRestCalls.at(index);
            if (call.answered) throw std::logic_error("REST request already answered");
            call.answered = true;
            callback = call.callback;
        }
        callback(response);
    }

    // Serves download `index`: writes the body (to its file, or in chunks to memory),
    // reporting progress after each chunk, then the final report.
    void serveDownload(size_t index, const DownloadAnswer& answer) {
        DownloadCall call = takeDownload(index);
        deliverDownload(call, answer);
    }

    // A progress report for a download that keeps running (for tests that stop midway).
    void reportDownloadProgress(size_t index, int percent) {
        network::TransferFunction callback;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            const DownloadCall& call = mDownloads.at(index);
            if (call.finished) throw std::logic_error("download already finished");
            callback = call.callback;
        }
        callback(percent, network::FinishedFlag(false), {}, std::string(), corlith::Result::SuccessfulResult(0));
    }

    // Ends download `index` with a failed result and no body.
    void failDownload(size_t index, const corlith::Result& result) {
        DownloadCall call = takeDownload(index);
        call.callback(0, network::FinishedFlag(true), {}, std::string(), result);
    }

    // Calls every pending region callback with the info and a successful result.
    void answerRegion(const network::RegionInfo& info) {
        std::vector<network::RegionInfoCallback> callbacks;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            callbacks.swap(mPendingRegionCallbacks);
        }
        for (auto& callback : callbacks) callback(info, corlith::Result::SuccessfulResult(0));
    }

    // --- network::INetworkManager ---

    corlith::guid httpRestRequest(const network::RestRequest& request, const network::RestResponseFunction& callback,
                                  const corlith::source::location&) override {
        const corlith::guid id = corlith::guid::generateGuid();
        std::optional<network::RestResponse> automatic;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mRestCalls.push_back(RestCall{request, callback, id, false});
            if (mRestResponder) automatic = mRestResponder(request);
            if (automatic) mRestCalls.back().answered = true;
        }
        mChanged.notify_all();
        if (automatic) {
            runOnWorker([callback, response = *automatic] { callback(response); });
        }
        return id;
    }

    bool attemptToCancelRequest(const corlith::guid& cancellationId) override {
        network::RestResponseFunction restCallback;
        network::TransferFunction downloadCallback;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mCancelledIds.push_back(cancellationId);
            for (RestCall& call : mRestCalls) {
                if (!call.answered && call.cancellationId == cancellationId) {
                    call.answered = true;
                    restCallback = call.callback;
                    break;
                }
            }
            for (DownloadCall& call : mDownloads) {
                if (!restCallback && !call.finished && call.request.cancellationId() == cancellationId) {
                    call.finished = true;
                    downloadCallback = call.callback;
                    break;
                }
            }
        }
        if (restCallback) {
            runOnWorker([restCallback] { restCallback(network::RestResponse::cancelledRequest()); });
            return true;
        }
        if (downloadCallback) {
            runOnWorker([downloadCallback] {
                downloadCallback(0, network::FinishedFlag(true), {}, std::string(),
                                 corlith::Result::FailedResult(kCancelledDownloadCode, "cancelled", std::string()));
            });
            return true;
        }
        return false;
    }

    bool isNonAuthenticated() override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mNonAuthenticated;
    }

    std::string getServiceCatalogueUrl(network::MicroService, const std::string&) override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mServiceCatalogueUrl;
    }

    void fetchRegionInfo(const network::RegionInfoCallback& callback) override {
        std::optional<network::RegionInfo> automatic;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mRegionCallbacks.push_back(callback);
            automatic = mRegionAnswer;
            if (!automatic) mPendingRegionCallbacks.push_back(callback);
        }
        if (automatic) {
            runOnWorker([callback, info = *automatic] { callback(info, corlith::Result::SuccessfulResult(0)); });
        }
    }

    void downloadContentToFile(const network::DataTransferRequest& request, const network::TransferFunction& callback,
                               const corlith::source::location&) override {
        addDownload(request, callback, true);
    }

    void downloadContentToMemory(const network::DataTransferRequest& request, const network::TransferFunction& callback,
                                 const corlith::source::location&) override {
        addDownload(request, callback, false);
    }

    void rawHttpRequest(const network::RawHttpRequest&, network::RawHeadersFunction, network::RawDataFunction,
                        const corlith::source::location&) override {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mRawRequests;
    }

    // --- IComponent ---

    bool initialize() override { return true; }
    void start() override {}
    bool shutdown(const std::function<void()>&) override {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mShutdownCount;
        return true;
    }
    bool isInitialized() const override { return true; }
    void suspend() override {}
    std::string_view getComponentName() const override { return "FakeNetworkManager"; }
    void resume() override {}

private:
    void addDownload(const network::DataTransferRequest& request, const network::TransferFunction& callback,
                     bool toFile) {
        std::optional<DownloadAnswer> automatic;
        DownloadCall call{request, callback, toFile, false};
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (mDownloadResponder) automatic = mDownloadResponder(request);
            call.finished = automatic.has_value();
            mDownloads.push_back(call);
        }
        mChanged.notify_all();
        if (automatic) {
            runOnWorker([call, answer = *automatic] { deliverDownload(call, answer); });
        }
    }

    DownloadCall takeDownload(size_t index) {
        std::lock_guard<std::mutex> lock(mMutex);
        DownloadCall& call = mDownloads.at(index);
        if (call.finished) throw std::logic_error("download already finished");
        call.finished = true;
        return call;
    }

    static void deliverDownload(const DownloadCall& call, const DownloadAnswer& answer) {
        const std::string& text = answer.trackingText;
        const uint64_t total = answer.content.size();
        std::ofstream file;
        if (call.toFile) {
            file.open(call.request.localPath, std::ios::binary | std::ios::trunc);
            // As the network manager promises: the file's digest, fed as the file is written.
            if (file && call.request.writtenFileDigest) call.request.writtenFileDigest->opened();
            if (!file) {
                call.callback(0, network::FinishedFlag(true), {}, text,
                              corlith::Result::FailedResult(network::toCode(network::RequestManagerError::OutputFile),
                                                            "cannot open the output file", std::string()));
                return;
            }
        }
        const size_t chunkSize = answer.chunkSize == 0 ? total : answer.chunkSize;
        uint64_t done = 0;
        while (done < total) {
            const size_t size = static_cast<size_t>(std::min<uint64_t>(chunkSize, total - done));
            const std::vector<uint8_t> chunk(answer.content.begin() + done, answer.content.begin() + done + size);
            const int percent = FileTransferUtils::calculateProgressPercent(done, size, total);
            if (call.toFile) {
                file.write(answer.content.data() + done, static_cast<std::streamsize>(size));
                file.flush();
                if (call.request.writtenFileDigest) {
                    call.request.writtenFileDigest->add(done, answer.content.data() + done, size);
                }
                call.callback(percent, network::FinishedFlag(false), {}, text, corlith::Result::SuccessfulResult(0));
            } else {
                const bool last = done + size == total;
                // The filter is caller code: only a request's gate calls it, here one of the
                // download's own, asked on this thread (what it throws reaches the fake's caller).
                const auto filter = network::CallerGate::answerAmongCalls(
                    std::make_shared<network::CallerCalls>(std::make_shared<network::ManagerEnd>()),
                    call.request.dataFilter);
                const std::vector<uint8_t> bytes = filter ? filter(chunk, last).value_or(chunk) : chunk;
                call.callback(percent, network::FinishedFlag(false), bytes, text, corlith::Result::SuccessfulResult(0));
            }
            done += size;
        }
        if (call.toFile) file.close();
        if (answer.failure) {
            call.callback(0, network::FinishedFlag(true), {}, text, *answer.failure);
        } else {
            call.callback(100, network::FinishedFlag(true), {}, text, corlith::Result::SuccessfulResult(total));
        }
    }

    void runOnWorker(std::function<void()> work) {
        std::lock_guard<std::mutex> lock(mMutex);
        mWorkers.emplace_back(std::move(work));
    }

    mutable std::mutex mMutex;
    mutable std::condition_variable mChanged;
    RestResponder mRestResponder;
    DownloadResponder mDownloadResponder;
    std::optional<network::RegionInfo> mRegionAnswer;
    bool mNonAuthenticated = true;
    std::string mServiceCatalogueUrl;
    std::vector<RestCall> mRestCalls;
    std::vector<DownloadCall> mDownloads;
    std::vector<corlith::guid> mCancelledIds;
    std::vector<network::RegionInfoCallback> mRegionCallbacks;
    std::vector<network::RegionInfoCallback> mPendingRegionCallbacks;
    std::vector<std::thread> mWorkers;
    int mShutdownCount = 0;
    size_t mRawRequests = 0;
};

}  // namespace testsupport
