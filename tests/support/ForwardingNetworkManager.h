/*
 * Adapts a shared request manager to the network manager interface. REST calls, cancels and
 * transfers pass straight through, so their callbacks, ids and results are the request manager's
 * own. The region lookup is the one call that builds its own request and interprets the response
 * before answering. No lifecycle state is kept: calls work without initialize or start, and
 * isInitialized stays true even after shutdown.
 */
#pragma once

// A network manager for tests that run engine code over a real request manager: REST
// requests, cancellations and transfers go to the request manager unchanged, and the region
// lookup asks "/v1/region" of the given origin (certificate pinning off, an answer only for a
// JSON success), as the installer's network manager does. It counts nothing and waits for
// nothing at shutdown.

#include <memory>
#include <string>
#include <utility>

#include "Core/Result.h"
#include "Core/SourceLocation.h"
#include "Network/INetworkManager.h"
#include "Network/IHttpRequestManager.h"
#include "Network/RegionInfo.h"
#include "Network/RestRequest.h"
#include "Network/RestResponse.h"

namespace testsupport {

class ForwardingNetworkManager : public network::INetworkManager {
public:
    ForwardingNetworkManager(std::shared_ptr<network::IHttpRequestManager> requestManager, std::string regionOrigin)
        : mRequestManager(std::move(requestManager)), mRegionOrigin(std::move(regionOrigin)) {}

    bool initialize() override { return true; }
    void start() override {}
    // The completion runs on the calling thread before this returns, so it must not wait for a
    // lock the caller holds. An empty one is skipped.
    bool shutdown(const std::function<void()>& completion) override {
        mRequestManager->shutdown();
        if (completion) completion();
        return true;
    }
    bool isInitialized() const override { return true; }
    void suspend() override {}
    std::string_view getComponentName() const override { return "NetworkManager"; }
    void resume() override {}

    corlith::guid httpRestRequest(const network::RestRequest& request, const network::RestResponseCallback& callback,
                                  const corlith::source::location& location) override {
        return mRequestManager->httpRestRequest(request, callback, location);
    }
    bool attemptToCancelRequest(const corlith::guid& cancellationId) override {
        return mRequestManager->attemptToCancelRequest(cancellationId);
    }
    bool isNonAuthenticated() override { return true; }
    std::string getServiceCatalogueUrl(network::MicroService, const std::string&) override { return std::string(); }
    // The id of the request is dropped, so the caller gets nothing with which to cancel the
    // lookup.
    void fetchRegionInfo(const network::RegionInfoCallback& callback) override {
        network::RestRequest request(network::HttpMethod::Get, mRegionOrigin + "/v1/region", "", web::json::value(),
                                     {}, {});
        request.verifySSLCertificatePinning = false;
        mRequestManager->httpRestRequest(
            request,
            [callback](const network::RestResponse& response) {
                // On an error or a body without JSON the callback is never called, so a test
                // waiting for it needs a time limit.
                if (response.errorHappened() || !response.hasJson()) return;
                network::RegionInfo info;
                const web::json::value& body = response.json();
                // The order of the checks matters: at() throws for a missing field and as_string()
                // for a value that is not a string. A body such as {"countryCode": 7} leaves info
                // as constructed, and the callback still reports success.
                if (body.is_object() && body.has_field("countryCode") && body.at("countryCode").is_string()) {
                    info.countryCode = body.at("countryCode").as_string();
                }
                callback(info, corlith::Result::SuccessfulResult(0));
            },
            corlith::source::location::current(__FILE__, __LINE__, "fetchRegionInfo"));
    }
    void downloadContentToFile(const network::DataTransferRequest& request, const network::TransferCallback& callback,
                               const corlith::source::location& location) override {
        mRequestManager->downloadContentToFile(request, callback, location);
    }
    void downloadContentToMemory(const network::DataTransferRequest& request, const network::TransferCallback& callback,
                                 const corlith::source::location& location) override {
        mRequestManager->downloadContentToMemory(request, callback, location);
    }
    void rawHttpRequest(const network::RawHttpRequest& request, network::RawHeadersCallback headersCallback,
                        network::RawDataCallback dataCallback, const corlith::source::location& location) override {
        mRequestManager->rawHttpRequest(request, std::move(headersCallback), std::move(dataCallback), location);
    }

private:
    std::shared_ptr<network::IHttpRequestManager> mRequestManager;
    std::string mRegionOrigin;
};

}  // namespace testsupport
