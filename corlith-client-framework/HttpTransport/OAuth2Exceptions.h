#pragma once

#include <exception>
#include <string>

#include <cpprest/http_headers.h>

namespace corlith {
namespace oauth2 {

// A redirect or a token answer that does not fit the OAuth 2 exchange.
class oauth2_exception : public std::exception {
public:
    explicit oauth2_exception(std::string message) : m_message(std::move(message)) {}
    const char* what() const noexcept override { return m_message.c_str(); }

private:
    std::string m_message;
};

// A token or revocation request the endpoint refused (status 300 or more), with what it
// answered: "Unhandled http response: " and the body when it had a Content-Type (nothing
// after a 407).
class oauth2_http_exception : public std::exception {
public:
    oauth2_http_exception(std::string message, web::http::status_code status, web::http::http_headers headers)
        : m_message(std::move(message)), m_status(status), m_headers(std::move(headers)) {}
    const char* what() const noexcept override { return m_message.c_str(); }
    web::http::status_code status_code() const { return m_status; }
    const web::http::http_headers& headers() const { return m_headers; }

private:
    std::string m_message;
    web::http::status_code m_status;
    web::http::http_headers m_headers;
};

}  // namespace oauth2
}  // namespace corlith
