#pragma once

// Small pieces the sources of the request manager and of the classes it is made of share.
// Heavy (cpprest): include it only in sources.

#include <string>
#include <utility>
#include <vector>

#include <cpprest/http_msg.h>
#include <pplx/pplxtasks.h>

#include "Network/Interfaces/TaskContinuations.h"

namespace network {

// The headers as (name, value) pairs, in the order of the library's header map (names
// compared without regard to letter case).
inline std::vector<std::pair<std::string, std::string>> headerPairs(const web::http::http_headers& headers) {
    std::vector<std::pair<std::string, std::string>> pairs;
    pairs.reserve(headers.size());
    for (const auto& header : headers) pairs.emplace_back(header.first, header.second);
    return pairs;
}

// The value of a header, letter case of the name ignored; empty when absent.
inline std::string headerValue(const web::http::http_headers& headers, const std::string& name) {
    auto found = headers.find(name);
    return found == headers.end() ? std::string() : found->second;
}

// Sets a text body as bytes: the library's text overloads read a string through a stream of
// another character type, which is undefined behaviour (UndefinedBehaviorSanitizer stops there).
inline void setBodyBytes(web::http::http_request& message, const std::string& body, const std::string& contentType) {
    message.set_body(std::vector<unsigned char>(body.begin(), body.end()));
    message.headers().set_content_type(contentType);
}

// Reads a finished task's outcome and drops it: a failure that nobody read would end the
// process when the task goes.
template <typename T>
void dropOutcome(const pplx::task<T>& task) {
    try {
        (void)task.get();
    } catch (...) {
    }
}

// The same once the task is done, without waiting for it: a task of the HTTP library (a
// stream's close among them) may end only once a pool thread ran a continuation of its own,
// and a pool thread that waited for it could wait for good once every pool thread did.
template <typename T>
void dropOutcomeWhenDone(const pplx::task<T>& task) {
    if (task.is_done()) {
        dropOutcome(task);
        return;
    }
    whenDone(task, [](pplx::task<T> done) { dropOutcome(done); });
}

}  // namespace network
