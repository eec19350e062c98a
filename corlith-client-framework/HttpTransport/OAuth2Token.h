#pragma once

#include <cstdint>
#include <string>

#include "Utilities/EncryptedString.h"

namespace corlith {
namespace oauth2 {

// An OAuth 2 token as a token endpoint hands it out. The access and refresh tokens stay
// enciphered in memory; copies share them. Plain value: no lock.
class oauth2_token {
public:
    static constexpr int64_t undefined_expiration = -1;

    oauth2_token() = default;
    explicit oauth2_token(corlith::encrypted_std_string access_token) : m_access_token(std::move(access_token)) {}

    const corlith::encrypted_std_string& access_token() const { return m_access_token; }
    void set_access_token(corlith::encrypted_std_string value) { m_access_token = std::move(value); }
    bool is_valid_access_token() const { return !m_access_token.empty(); }

    const corlith::encrypted_std_string& refresh_token() const { return m_refresh_token; }
    void set_refresh_token(corlith::encrypted_std_string value) { m_refresh_token = std::move(value); }

    const std::string& token_type() const { return m_token_type; }
    void set_token_type(std::string value) { m_token_type = std::move(value); }

    const std::string& scope() const { return m_scope; }
    void set_scope(std::string value) { m_scope = std::move(value); }

    // Seconds; undefined_expiration when the endpoint did not say.
    int64_t expires_in() const { return m_expires_in; }
    void set_expires_in(int64_t value) { m_expires_in = value; }

    // 0 in every token this code makes; carried along with the token.
    int64_t reserved() const { return m_reserved; }
    void set_reserved(int64_t value) { m_reserved = value; }

private:
    corlith::encrypted_std_string m_access_token;
    corlith::encrypted_std_string m_refresh_token;
    std::string m_token_type;
    std::string m_scope;
    int64_t m_expires_in = undefined_expiration;
    int64_t m_reserved = 0;
};

}  // namespace oauth2
}  // namespace corlith
