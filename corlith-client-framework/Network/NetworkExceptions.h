#pragma once

#include <stdexcept>
#include <string>

namespace network {

// A request followed more redirects than it may; what() is the text it was made with.
class too_many_redirects_exception : public std::runtime_error {
public:
    explicit too_many_redirects_exception(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace network
