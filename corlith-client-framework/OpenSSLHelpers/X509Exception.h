#pragma once

#include <stdexcept>
#include <string>

namespace cert {

// Thrown by the X.509 readers that cannot answer with an empty handle. The message is
// "X509Exception: <text> with code <hex>", where the code is the oldest entry of the calling
// thread's OpenSSL error queue, taken off the queue when the exception is made (0 when the
// queue was empty).
class X509Exception : public std::logic_error {
public:
    explicit X509Exception(const std::string& text);
};

}  // namespace cert
