#pragma once

// A token supervisor whose Google requester keeps every refresh until the test answers it:
// the tests of cancels and of waits hold a request in its refresh with it.

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "Core/Result.h"
#include "Network/Interfaces/IAuthTokenRequester.h"
#include "Network/Interfaces/IAuthTokenSupervisor.h"
#include "Network/Interfaces/NetworkTypes.h"

namespace testsupport {

class HeldTokenRefreshes : public network::IAuthTokenSupervisor {
public:
    using Completion = std::function<void(const corlith::Result&)>;

    class Requester : public network::IAuthTokenRequester {
    public:
        bool hasToken() override { return true; }
        void refreshToken(const Completion& completion) override {
            std::lock_guard<std::mutex> lock(mMutex);
            mKept.push_back(completion);
        }
        size_t kept() {
            std::lock_guard<std::mutex> lock(mMutex);
            return mKept.size();
        }
        // The kept refreshes, which the requester lets go of.
        std::vector<Completion> take() {
            std::lock_guard<std::mutex> lock(mMutex);
            return std::exchange(mKept, {});
        }
        // Answers every kept refresh with success.
        void succeed() {
            for (const Completion& completion : take()) completion(corlith::Result::SuccessfulResult(0));
        }

    private:
        std::mutex mMutex;
        std::vector<Completion> mKept;
    };

    bool isActive() override { return true; }
    std::shared_ptr<network::IAuthTokenRequester> getTokenRequester(network::CredentialKind kind) override {
        return kind == network::CredentialKind::Google ? requester : nullptr;
    }

    const std::shared_ptr<Requester> requester = std::make_shared<Requester>();
};

}  // namespace testsupport
