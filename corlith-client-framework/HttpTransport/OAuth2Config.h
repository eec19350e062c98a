#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <cpprest/base_uri.h>
#include <cpprest/details/web_utilities.h>
#include <cpprest/http_msg.h>
#include <cpprest/uri_builder.h>
#include <pplx/pplxtasks.h>

#include "HttpTransport/OAuth2Exceptions.h"
#include "HttpTransport/OAuth2Token.h"
#include "Utilities/EncryptedString.h"

namespace web {
namespace http {
namespace oauth2 {
namespace experimental {
class oauth2_config;
}  // namespace experimental
}  // namespace oauth2
}  // namespace http
}  // namespace web

namespace network {
struct certificate_info;
}

namespace corlith {
namespace oauth2 {

// The OAuth 2 client configuration of the framework: the client's credentials and endpoints,
// the authorization URI, the redirect that ends an authorization, token and revocation
// requests, and the current token, which the HTTP library's OAuth 2 stage puts on requests
// (see to_library_config).
//
// A value: copies share only the cancellation state. The token, the state and the PKCE code
// verifier are guarded by a lock of the object, so any thread may read them while a request
// runs; the other settings are set before requests are made. A request's continuations write
// the token through the object it was started on: it must outlive the returned task.
//
// Requests go only to https endpoints and follow no redirects; the server's chain is verified
// by OpenSSL (the system's roots and those of the "TrustedCertificateAuthorityFile" setting,
// and the endpoint's host name) before the certificate-chain callback is asked, which by
// default accepts every chain OpenSSL accepted. The client secret, the tokens and the code
// verifier stay enciphered in memory and never appear in log lines or exception texts.
class oauth2_config {
public:
    using certificate_chain_callback_t = std::function<bool(const std::shared_ptr<network::certificate_info>&)>;

    oauth2_config(std::string client_key, corlith::encrypted_std_string client_secret, std::string auth_endpoint,
                  std::string token_endpoint, std::string redirect_uri, std::string scope, std::string user_agent,
                  const pplx::cancellation_token_source& cancellation_source);

    // The authorization endpoint with "response_type", "client_id", "redirect_uri", "state"
    // (also when empty) and "scope" (when set), values percent-encoded. With `generate_state`
    // the state is first replaced by 32 random characters of [A-Za-z0-9_-].
    std::string build_authorization_uri(bool generate_state);

    // Ends an authorization from the redirect: checks the state, then exchanges the code or
    // stores the access token the redirect carried (in its fragment with implicit_grant).
    pplx::task<void> token_from_redirected_uri(const web::uri& redirected_uri);
    // Exchanges an authorization code for a token, which replaces the current one.
    pplx::task<void> token_from_code(const std::string& authorization_code);
    // Revokes the current refresh token at the revoke endpoint; on success the refresh token is
    // dropped from the current token.
    pplx::task<void> revoke_refresh_token();

    // The request that carries `body` to `endpoint`, with the configuration's headers, scopes
    // and client authentication, before it is sent.
    web::http::http_request _build_request(web::uri_builder body) const;
    // Sends it; the task of the response (failed for an endpoint that is not https).
    pplx::task<web::http::http_response> _create_request(web::uri_builder body, const std::string& endpoint) const;
    pplx::task<void> _request_token(web::uri_builder body);
    // Throws oauth2_exception for a JSON without a string "access_token", with a token type
    // other than bearer, or with an "expires_in" that is not a whole number of seconds from 0 to
    // INT64_MAX (a JSON integer, or a text of decimal digits only); the JSON in the message has
    // its string values masked.
    oauth2_token _parse_token_from_json(const web::json::value& token_json) const;

    // The HTTP library's configuration for its OAuth 2 stage: this token's access token, and
    // whether it goes in an "Authorization: Bearer" header or in the query under
    // access_token_key. Nothing else of this configuration is carried.
    web::http::oauth2::experimental::oauth2_config to_library_config() const;

    oauth2_token token() const;
    void set_token(oauth2_token token);

    std::string state() const;
    void set_state(std::string state);

    corlith::encrypted_std_string code_verifier() const;
    void set_code_verifier(corlith::encrypted_std_string verifier);

    const std::string& client_key() const { return m_client_key; }
    void set_client_key(std::string value) { m_client_key = std::move(value); }
    const corlith::encrypted_std_string& client_secret() const { return m_client_secret; }
    void set_client_secret(corlith::encrypted_std_string value) { m_client_secret = std::move(value); }
    const std::string& auth_endpoint() const { return m_auth_endpoint; }
    void set_auth_endpoint(std::string value) { m_auth_endpoint = std::move(value); }
    const std::string& token_endpoint() const { return m_token_endpoint; }
    void set_token_endpoint(std::string value) { m_token_endpoint = std::move(value); }
    const std::string& redirect_uri() const { return m_redirect_uri; }
    void set_redirect_uri(std::string value) { m_redirect_uri = std::move(value); }
    const std::string& revoke_endpoint() const { return m_revoke_endpoint; }
    void set_revoke_endpoint(std::string value) { m_revoke_endpoint = std::move(value); }
    const std::string& user_info() const { return m_user_info; }
    void set_user_info(std::string value) { m_user_info = std::move(value); }
    const std::string& scope() const { return m_scope; }
    void set_scope(std::string value) { m_scope = std::move(value); }
    const std::string& upgrade_scope() const { return m_upgrade_scope; }
    void set_upgrade_scope(std::string value) { m_upgrade_scope = std::move(value); }
    const std::string& user_agent() const { return m_user_agent; }
    void set_user_agent(std::string value) { m_user_agent = std::move(value); }
    const std::string& tracking_id() const { return m_tracking_id; }
    void set_tracking_id(std::string value) { m_tracking_id = std::move(value); }
    std::chrono::microseconds timeout() const { return m_timeout; }
    void set_timeout(std::chrono::microseconds value) { m_timeout = value; }
    bool implicit_grant() const { return m_implicit_grant; }
    void set_implicit_grant(bool value) { m_implicit_grant = value; }
    bool bearer_auth() const { return m_bearer_auth; }
    void set_bearer_auth(bool value) { m_bearer_auth = value; }
    bool http_basic_auth() const { return m_http_basic_auth; }
    void set_http_basic_auth(bool value) { m_http_basic_auth = value; }
    const std::string& access_token_key() const { return m_access_token_key; }
    void set_access_token_key(std::string value) { m_access_token_key = std::move(value); }
    const pplx::cancellation_token_source& cancellation_source() const { return m_cancellation_source; }
    void set_cancellation_source(pplx::cancellation_token_source value) { m_cancellation_source = std::move(value); }
    const web::web_proxy& proxy() const { return m_proxy; }
    void set_proxy(web::web_proxy value) { m_proxy = std::move(value); }
    const certificate_chain_callback_t& certificate_chain_callback() const { return m_certificate_chain_callback; }
    void set_certificate_chain_callback(certificate_chain_callback_t value) {
        m_certificate_chain_callback = std::move(value);
    }

private:
    std::string m_client_key;
    corlith::encrypted_std_string m_client_secret;
    std::string m_auth_endpoint;
    std::string m_token_endpoint;
    std::string m_redirect_uri;
    std::string m_revoke_endpoint;
    std::string m_user_info;
    std::string m_scope;
    std::string m_upgrade_scope;
    std::string m_user_agent;
    std::string m_tracking_id;
    std::chrono::microseconds m_timeout{20000000};
    bool m_implicit_grant = false;
    bool m_bearer_auth = true;
    bool m_http_basic_auth = true;
    std::string m_access_token_key = "access_token";
    pplx::cancellation_token_source m_cancellation_source;
    web::web_proxy m_proxy;
    certificate_chain_callback_t m_certificate_chain_callback;

    // What requests and redirects change, behind a lock of its own; copied under the
    // source's lock, so the configuration itself copies as a value.
    class exchange_values {
    public:
        struct values {
            std::string state;
            corlith::encrypted_std_string code_verifier;
            oauth2_token token;
        };

        exchange_values() = default;
        exchange_values(const exchange_values& other) : m_values(other.get()) {}
        exchange_values& operator=(const exchange_values& other) {
            if (this != &other) {
                values copied = other.get();
                std::lock_guard<std::mutex> lock(m_mutex);
                m_values = std::move(copied);
            }
            return *this;
        }

        values get() const {
            std::lock_guard<std::mutex> lock(m_mutex);
            return m_values;
        }
        template <typename Change>
        void update(Change change) {
            std::lock_guard<std::mutex> lock(m_mutex);
            change(m_values);
        }

    private:
        mutable std::mutex m_mutex;
        values m_values;
    };
    exchange_values m_exchange;
};

}  // namespace oauth2
}  // namespace corlith
