#pragma once

#include <stdexcept>
#include <string>

#include <cpprest/http_headers.h>

namespace corlith {
namespace oauth2 {

// A redirect or a token answer that does not fit the OAuth 2 exchange.
class oauth2_exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A token or revocation request the endpoint refused (status 300 or more), with what it
// answered: "Unhandled http response: " and the body when it had a Content-Type (nothing
// after a 407).
class oauth2_http_exception : public std::runtime_error {
public:
    oauth2_http_exception(const std::string& message, web::http::status_code status, web::http::http_headers headers)
        : std::runtime_error(message), m_status(status), m_headers(std::move(headers)) {}
    web::http::status_code status_code() const { return m_status; }
    const web::http::http_headers& headers() const { return m_headers; }

private:
    web::http::status_code m_status;
    web::http::http_headers m_headers;
};

}  // namespace oauth2
}  // namespace corlith
