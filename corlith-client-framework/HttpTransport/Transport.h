#pragma once

#include <memory>
#include <string>

#include <cpprest/http_client.h>

#include "HttpTransport/HttpClientConfig.h"

// How the framework's HTTP clients run on the transport.
namespace network {
namespace transport {

// An HTTP client for `base_uri` whose requests all run on the transport (its stage is the
// pipeline's last and never passes a request on). Throws what the library's client constructor
// throws for a base URI it refuses.
std::shared_ptr<web::http::client::http_client> make_http_client(const std::string& base_uri,
                                                                 const http_client_config& config);

// Whether the transport inflates the body of a response with `headers` on a client of `config`:
// compressed responses were asked for and the Content-Encoding is "gzip" or "deflate". The body
// then reaches the caller longer than its Content-Length says.
bool inflates_response_body(const web::http::client::http_client_config& config,
                            const web::http::http_headers& headers);

// Sends `request` on `client` under `token`: reports the request's `entered_pipeline` phase,
// then hands it to the client, which adds "User-Agent: cpprestsdk/2.10.18" when the request has
// no User-Agent.
pplx::task<web::http::http_response> request(web::http::client::http_client& client, web::http::http_request request,
                                             const pplx::cancellation_token& token = pplx::cancellation_token::none());

}  // namespace transport
}  // namespace network
