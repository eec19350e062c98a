#pragma once

#include <future>
#include <memory>
#include <set>

#include <boost/asio/post.hpp>

#include "HttpTransport/TransportIo.h"
#include "platform/system/Thread.h"

namespace testsupport {

// The kernel ids of the transport's I/O threads, asked of each of its contexts.
inline std::set<int> transportThreadIds() {
    std::set<int> ids;
    for (int i = 0; i < network::transport::kTransportIoThreads; ++i) {
        auto asked = std::make_shared<std::promise<int>>();
        std::future<int> answer = asked->get_future();
        boost::asio::post(network::transport::next_transport_io(),
                          [asked] { asked->set_value(platform::thread::currentId()); });
        ids.insert(answer.get());
    }
    return ids;
}

}  // namespace testsupport
