#include "HttpTransport/OAuth2Config.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <locale>
#include <optional>
#include <sstream>

#include <cpprest/asyncrt_utils.h>
#include <cpprest/http_client.h>
#include <cpprest/json.h>
#include <cpprest/oauth2.h>
#include <boost/asio/ssl/context.hpp>

#include "Encryption/EncryptionUtils.h"
#include "HttpTransport/Transport.h"
#include "Utilities/ServiceAddressSetting.h"

namespace corlith {
namespace oauth2 {
namespace {

using web::uri;
using web::uri_builder;
using web::http::http_request;
using web::http::http_response;

// The random part of a state value: 24 bytes, 32 characters of base64url.
constexpr std::size_t kStateBytes = 24;
const char* const kMasked = "********";

std::string encoded(const std::string& value) { return uri::encode_data_string(value); }

bool equalsIgnoringCase(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The JSON with every string value replaced, so a token answer can be named in a message
// without its tokens.
web::json::value masked(const web::json::value& value) {
    if (value.is_string()) return web::json::value::string(kMasked);
    if (value.is_array()) {
        web::json::value copy = web::json::value::array();
        for (std::size_t i = 0; i < value.size(); ++i) copy[i] = masked(value.at(i));
        return copy;
    }
    if (value.is_object()) {
        web::json::value copy = web::json::value::object();
        for (const auto& member : value.as_object()) copy[member.first] = masked(member.second);
        return copy;
    }
    return value;
}

// A token's lifetime: a whole number of seconds from zero to the largest signed 64-bit value,
// as a JSON number or as a text of decimal digits only; nullopt for anything else (a fraction,
// an exponent that no integer holds, a sign, trailing characters, a value out of range).
std::optional<int64_t> secondsOf(const web::json::value& expires) {
    if (expires.is_number()) {
        const web::json::number& number = expires.as_number();
        if (!number.is_int64()) return std::nullopt;
        const int64_t seconds = number.to_int64();
        if (seconds < 0) return std::nullopt;
        return seconds;
    }
    if (!expires.is_string()) return std::nullopt;
    const std::string& text = expires.as_string();
    if (text.empty()) return std::nullopt;
    int64_t seconds = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        if (seconds > (std::numeric_limits<int64_t>::max() - digit) / 10) return std::nullopt;
        seconds = seconds * 10 + digit;
    }
    return seconds;
}

// What a refused request answered, for its exception: nothing after a 407 (a proxy's page is
// no answer of the endpoint) or without a Content-Type, else the body as text.
pplx::task<std::string> refusalText(http_response response) {
    if (response.status_code() == web::http::status_codes::ProxyAuthRequired ||
        !response.headers().has(web::http::header_names::content_type)) {
        return pplx::task_from_result(std::string());
    }
    return response.extract_string().then([](pplx::task<std::string> text) {
        try {
            return text.get();
        } catch (const std::exception&) {
            return std::string();
        }
    });
}

pplx::task<void> refuse(http_response response) {
    return refusalText(response).then([response](const std::string& text) {
        throw oauth2_http_exception("Unhandled http response: " + text, response.status_code(), response.headers());
    });
}

}  // namespace

oauth2_config::oauth2_config(std::string client_key, corlith::encrypted_std_string client_secret,
                             std::string auth_endpoint, std::string token_endpoint, std::string redirect_uri,
                             std::string scope, std::string user_agent,
                             const pplx::cancellation_token_source& cancellation_source)
    : m_client_key(std::move(client_key)),
      m_client_secret(std::move(client_secret)),
      m_auth_endpoint(std::move(auth_endpoint)),
      m_token_endpoint(std::move(token_endpoint)),
      m_redirect_uri(std::move(redirect_uri)),
      m_scope(std::move(scope)),
      m_user_agent(std::move(user_agent)),
      m_cancellation_source(cancellation_source),
      // OpenSSL has verified the chain and the host name before this is asked; accepting here
      // skips only the pinning check.
      m_certificate_chain_callback([](const std::shared_ptr<network::certificate_info>&) { return true; }) {}

std::string oauth2_config::build_authorization_uri(bool generate_state) {
    uri_builder builder(m_auth_endpoint);
    builder.append_query("response_type", m_implicit_grant ? "token" : "code");
    builder.append_query("client_id", m_client_key);
    builder.append_query("redirect_uri", m_redirect_uri);
    if (generate_state) {
        // The state guards the redirect against forgery: it must not be guessable, so it comes
        // from the cryptographic generator, not from a generator seeded with the time.
        std::string fresh = encryption::generateRandomData(kStateBytes, true).encoded;
        m_exchange.update([&](exchange_values::values& values) { values.state = std::move(fresh); });
    }
    builder.append_query("state", state());
    if (!m_scope.empty()) builder.append_query("scope", m_scope);
    return builder.to_string();
}

pplx::task<void> oauth2_config::token_from_redirected_uri(const web::uri& redirected_uri) {
    const auto parameters = uri::split_query(m_implicit_grant ? redirected_uri.fragment() : redirected_uri.query());
    // Values arrive percent-encoded; the code is encoded once more when it is sent.
    const auto value = [&parameters](const std::string& name) -> std::optional<std::string> {
        const auto found = parameters.find(name);
        if (found == parameters.end()) return std::nullopt;
        return uri::decode(found->second);
    };
    const std::optional<std::string> received_state = value("state");
    if (!received_state) {
        return pplx::task_from_exception<void>(oauth2_exception("parameter 'state' missing from redirected URI."));
    }
    const std::string expected_state = state();
    // An empty state on either side proves nothing: a forged redirect would carry one as
    // easily as a configuration that never made a state holds one.
    if (received_state->empty()) {
        return pplx::task_from_exception<void>(oauth2_exception("redirected URI parameter 'state' is empty."));
    }
    if (expected_state.empty()) {
        return pplx::task_from_exception<void>(
            oauth2_exception("no state was made for an authorization, so no redirect can end one."));
    }
    if (*received_state != expected_state) {
        std::ostringstream message;
        message.imbue(std::locale::classic());
        message << "redirected URI parameter 'state'='" << *received_state << "' does not match state='"
                << expected_state << "'.";
        return pplx::task_from_exception<void>(oauth2_exception(message.str()));
    }
    if (const std::optional<std::string> code = value("code")) return token_from_code(*code);
    if (const std::optional<std::string> access_token = value("access_token")) {
        set_token(oauth2_token(corlith::encrypted_std_string(*access_token)));
        return pplx::task_from_result();
    }
    return pplx::task_from_exception<void>(
        oauth2_exception("either 'code' or 'access_token' parameter must be in the redirected URI."));
}

pplx::task<void> oauth2_config::token_from_code(const std::string& authorization_code) {
    uri_builder body;
    body.append_query("grant_type", encoded("authorization_code"), false);
    body.append_query("code", encoded(authorization_code), false);
    body.append_query("redirect_uri", encoded(m_redirect_uri), false);
    if (!m_user_info.empty()) body.append_query("user_info", encoded(m_user_info), false);
    const corlith::encrypted_std_string verifier = code_verifier();
    if (!verifier.empty()) body.append_query("code_verifier", encoded(*verifier.str()), false);
    return _request_token(std::move(body));
}

pplx::task<void> oauth2_config::revoke_refresh_token() {
    uri_builder body;
    body.append_query("token", encoded(*token().refresh_token().str()), false);
    return _create_request(std::move(body), m_revoke_endpoint).then([this](http_response response) {
        if (response.status_code() >= 300) return refuse(response);
        // A revoked refresh token is of no use any more; keeping it would only invite its use.
        m_exchange.update([](exchange_values::values& values) { values.token.set_refresh_token({}); });
        return pplx::task_from_result();
    });
}

web::http::http_request oauth2_config::_build_request(web::uri_builder body) const {
    http_request request(web::http::methods::POST);
    request.set_request_uri(uri());
    if (!m_user_agent.empty()) request.headers().add(web::http::header_names::user_agent, m_user_agent);
    if (!m_tracking_id.empty()) request.headers().add("TrackingID", m_tracking_id);
    if (!m_scope.empty()) body.append_query("scope", encoded(m_scope), false);
    if (!m_upgrade_scope.empty()) body.append_query("upgrade_scope", encoded(m_upgrade_scope), false);
    const std::string secret = encoded(*m_client_secret.str());
    if (m_http_basic_auth) {
        const std::string credentials = encoded(m_client_key) + ":" + secret;
        request.headers().add(web::http::header_names::authorization,
                              "Basic " + utility::conversions::to_base64(
                                             std::vector<unsigned char>(credentials.begin(), credentials.end())));
    } else {
        body.append_query("client_id", encoded(m_client_key), false);
        body.append_query("client_secret", secret, false);
    }
    // As bytes: the library's text overloads read a string through a stream of another
    // character type, which is undefined behaviour.
    const std::string text = body.query();
    request.set_body(std::vector<unsigned char>(text.begin(), text.end()));
    request.headers().set_content_type("application/x-www-form-urlencoded");
    return request;
}

pplx::task<http_response> oauth2_config::_create_request(web::uri_builder body, const std::string& endpoint) const {
    std::string scheme;
    try {
        scheme = utility::conversions::to_utf8string(uri(endpoint).scheme());
    } catch (const web::uri_exception&) {
    }
    // Tokens and client secrets travel to the endpoint: never in the clear.
    if (!equalsIgnoringCase(scheme, "https")) {
        return pplx::task_from_exception<http_response>(oauth2_exception("OAuth 2 endpoints must use https."));
    }
    // The transport verifies the chain (the system's roots and the configured extra ones) and the
    // endpoint's host name first; the certificate-chain callback can only refuse what it accepted.
    network::transport::http_client_config config;
    config.set_extra_trust_anchors_file(
        ServiceAddressSetting::readNoSecret(network::transport::http_client_config::kExtraTrustedCAFileSettingKey)
            .value_or(""));
    config.set_certificate_chain_callback(m_certificate_chain_callback);
    config.set_timeout(m_timeout);
    config.set_proxy(m_proxy);
    config.set_validate_certificates(true);
    // A redirect answer is refused like any other status of 300 or more: following it would
    // carry the client's credentials wherever the answer points.
    config.set_max_redirects(0);
    std::shared_ptr<web::http::client::http_client> client = network::transport::make_http_client(endpoint, config);
    return network::transport::request(*client, _build_request(std::move(body)), m_cancellation_source.get_token());
}

pplx::task<void> oauth2_config::_request_token(web::uri_builder body) {
    return _create_request(std::move(body), m_token_endpoint)
        .then([](http_response response) {
            if (response.status_code() >= 300) {
                return refuse(response).then([] { return web::json::value(); });
            }
            return response.extract_json();
        })
        .then([this](const web::json::value& json) { set_token(_parse_token_from_json(json)); });
}

oauth2_token oauth2_config::_parse_token_from_json(const web::json::value& token_json) const {
    oauth2_token result;
    if (!token_json.has_string_field("access_token")) {
        throw oauth2_exception("response json contains no 'access_token': " + masked(token_json).serialize());
    }
    result.set_access_token(corlith::encrypted_std_string(token_json.at("access_token").as_string()));

    const std::string token_type =
        token_json.has_string_field("token_type") ? token_json.at("token_type").as_string() : "bearer";
    if (!equalsIgnoringCase(token_type, "bearer")) {
        throw oauth2_exception("only 'token_type=bearer' access tokens are currently supported: " +
                               masked(token_json).serialize());
    }
    result.set_token_type(token_type);

    if (token_json.has_string_field("refresh_token")) {
        result.set_refresh_token(corlith::encrypted_std_string(token_json.at("refresh_token").as_string()));
    }
    if (token_json.has_field("expires_in")) {
        const std::optional<int64_t> seconds = secondsOf(token_json.at("expires_in"));
        if (!seconds) {
            throw oauth2_exception("response json contains an 'expires_in' that is no whole number of seconds: " +
                                   masked(token_json).serialize());
        }
        result.set_expires_in(*seconds);
    }
    result.set_scope(token_json.has_string_field("scope") ? token_json.at("scope").as_string() : m_scope);
    return result;
}

web::http::oauth2::experimental::oauth2_config oauth2_config::to_library_config() const {
    web::http::oauth2::experimental::oauth2_config library("", "", "", "", "");
    library.set_bearer_auth(m_bearer_auth);
    library.set_access_token_key(m_access_token_key);
    web::http::oauth2::experimental::oauth2_token token;
    token.set_access_token(*this->token().access_token().str());
    library.set_token(std::move(token));
    return library;
}

oauth2_token oauth2_config::token() const { return m_exchange.get().token; }

void oauth2_config::set_token(oauth2_token token) {
    m_exchange.update([&](exchange_values::values& values) { values.token = std::move(token); });
}

std::string oauth2_config::state() const { return m_exchange.get().state; }

void oauth2_config::set_state(std::string state) {
    m_exchange.update([&](exchange_values::values& values) { values.state = std::move(state); });
}

corlith::encrypted_std_string oauth2_config::code_verifier() const { return m_exchange.get().code_verifier; }

void oauth2_config::set_code_verifier(corlith::encrypted_std_string verifier) {
    m_exchange.update([&](exchange_values::values& values) { values.code_verifier = std::move(verifier); });
}

}  // namespace oauth2
}  // namespace corlith
