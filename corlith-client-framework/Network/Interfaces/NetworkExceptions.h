#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace network {

// A request followed more redirects than it may; what() is the text it was made with.
class too_many_redirects_exception : public std::runtime_error {
public:
    explicit too_many_redirects_exception(const std::string& message) : std::runtime_error(message) {}
};

// A redirect the redirect rule does not follow (https to http, a target that is not http or
// https, no host); what() says why.
class redirect_refused_exception : public std::runtime_error {
public:
    explicit redirect_refused_exception(const std::string& reason) : std::runtime_error(reason) {}
};

// A REST answer's body is larger than the manager's limit for REST answers.
class response_too_large_exception : public std::runtime_error {
public:
    explicit response_too_large_exception(uint64_t limit)
        : std::runtime_error("The response body is larger than the limit of " + std::to_string(limit) + " bytes") {}
};

}  // namespace network
