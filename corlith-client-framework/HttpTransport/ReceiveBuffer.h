#pragma once

#include <memory>
#include <new>
#include <utility>

#include <boost/asio/streambuf.hpp>

namespace network {
namespace transport {

// Storage that grows without being zero-filled: the bytes a buffer grows by are always written
// (by a read from the socket, a copy of the request's head) before they are committed and read.
template <typename T>
struct uninitialized_allocator : std::allocator<T> {
    template <typename U>
    struct rebind {
        using other = uninitialized_allocator<U>;
    };
    uninitialized_allocator() noexcept = default;
    template <typename U>
    uninitialized_allocator(const uninitialized_allocator<U>&) noexcept {}

    template <typename U>
    void construct(U* place) noexcept {
        ::new (static_cast<void*>(place)) U;
    }
    template <typename U, typename... Args>
    void construct(U* place, Args&&... args) {
        ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
    }
};

// What an exchange reads into and writes from. An exchange's buffers are new with each request;
// zero-filling what they grew by (the read of a response's head reserves 16 KiB) was a twentieth
// of what a small request cost the transport.
using receive_buffer = boost::asio::basic_streambuf<uninitialized_allocator<char>>;

}  // namespace transport
}  // namespace network
