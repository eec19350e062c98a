/*
 * Builds C++ REST SDK clients whose handler pipeline ends in an asio_client, and reports a phase
 * before each request sent through request().
 */
#include "HttpTransport/Transport.h"

#include "HttpTransport/AsioClient.h"
#include "HttpTransport/RequestPhase.h"

namespace network {
namespace transport {

std::shared_ptr<web::http::client::http_client> make_http_client(const std::string& base_uri,
                                                                 const http_client_config& config) {
    auto client = std::make_shared<web::http::client::http_client>(base_uri, config);
    // The stage takes its address from client->base_uri(), so the client must be constructed
    // first.
    client->add_handler(std::make_shared<asio_client>(client->base_uri(), config));
    return client;
}

bool inflates_response_body(const web::http::client::http_client_config& config,
                            const web::http::http_headers& headers) {
    if (!config.request_compressed_response()) return false;
    const auto encoding = headers.find(web::http::header_names::content_encoding);
    // The match is exact and case-sensitive: "GZIP" or "gzip, deflate" gives false.
    return encoding != headers.end() && (encoding->second == "gzip" || encoding->second == "deflate");
}

pplx::task<web::http::http_response> request(web::http::client::http_client& client, web::http::http_request request,
                                             const pplx::cancellation_token& token) {
    // Must come before the send, which moves `request` away and would leave nothing to read the
    // tracker from.
    report_phase(get_performance_tracker(request), request_phase::entered_pipeline);
    return client.request(std::move(request), token);
}

}  // namespace transport
}  // namespace network
