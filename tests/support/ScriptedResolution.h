#pragma once

// Scripted name resolution for the transport: while the object lives, every resolver the
// transport makes answers the names given to `answer` with their endpoints, in the given order
// (as a dual-stack host's resolver would, which CI's loopback is not), and every other name
// through the system. Tests run one at a time in a process, so the process-wide factory is
// theirs for their duration.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>

#include "HttpTransport/TCPResolver.h"

namespace testsupport {

class ScriptedResolution {
public:
    ScriptedResolution() : mAnswers(std::make_shared<Answers>()) {
        std::shared_ptr<Answers> answers = mAnswers;
        network::transport::TCPResolver::setFactory(
            [answers](boost::asio::io_context& io) { return std::make_shared<Resolver>(io, answers); });
    }
    ~ScriptedResolution() { network::transport::TCPResolver::setFactory(nullptr); }
    ScriptedResolution(const ScriptedResolution&) = delete;
    ScriptedResolution& operator=(const ScriptedResolution&) = delete;

    void answer(const std::string& host, std::vector<boost::asio::ip::tcp::endpoint> endpoints) {
        std::lock_guard<std::mutex> lock(mAnswers->mutex);
        mAnswers->byHost[host] = std::move(endpoints);
    }

private:
    struct Answers {
        std::mutex mutex;
        std::map<std::string, std::vector<boost::asio::ip::tcp::endpoint>> byHost;
    };

    class Resolver : public network::transport::TCPResolver {
    public:
        Resolver(boost::asio::io_context& io, std::shared_ptr<Answers> answers)
            : mIo(io), mAnswers(std::move(answers)), mSystem(createDefault(io)) {}

        void async_resolve(const std::string& host, const std::string& service, handler_t handler) override {
            std::vector<boost::asio::ip::tcp::endpoint> endpoints;
            {
                std::lock_guard<std::mutex> lock(mAnswers->mutex);
                auto found = mAnswers->byHost.find(host);
                if (found == mAnswers->byHost.end()) {
                    mSystem->async_resolve(host, service, std::move(handler));
                    return;
                }
                endpoints = found->second;
            }
            // Answered on an I/O thread, as a real resolution is.
            boost::asio::post(mIo, [handler = std::move(handler), endpoints, host, service] {
                handler(boost::system::error_code(), network::transport::EndpointList::of(endpoints, host, service));
            });
        }
        void cancel() override { mSystem->cancel(); }

    private:
        boost::asio::io_context& mIo;
        std::shared_ptr<Answers> mAnswers;
        std::shared_ptr<network::transport::TCPResolver> mSystem;
    };

    std::shared_ptr<Answers> mAnswers;
};

}  // namespace testsupport
