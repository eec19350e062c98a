/*
 * Picks the scheme that answers a proxy's 407 and produces the credentials for it.
 * choose_auth_scheme reads the offers; the matching provider then turns the configured user name
 * and password, plus the proxy's challenge for NTLM, into one header value per call. Basic
 * remembers just whether its header is still to be given, while the NTLM provider keeps the GSSAPI
 * context and its last status between calls, so one instance must serve the whole exchange. The
 * chosen scheme's name goes into a process-wide table keyed by the response's implementation
 * object.
 */
#include "HttpTransport/ProxyAuthentication.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <vector>

#include <cpprest/asyncrt_utils.h>
#include <openssl/crypto.h>

#include "HttpTransport/HostName.h"
#include "HttpTransport/HttpText.h"
#include "HttpTransport/SideTable.h"
#include "platform/system/GssClientContext.h"

namespace network {
namespace transport {
namespace {

using SchemeTable = SideTable<web::http::details::_http_response, std::string>;

// Created on the first call and not deleted, so no destructor at exit can take the table from a
// response that still has an entry.
SchemeTable& schemes() {
    static SchemeTable* table = new SchemeTable();  // used until the last response goes, at exit too
    return *table;
}

// Both texts must end together: "NTLM" matches "ntlm", but "NT" and "NTLMv2" do not.
bool sameWord(const std::string& word, const char* expected) {
    size_t i = 0;
    for (; i < word.size() && expected[i] != '\0'; ++i) {
        // toupper is undefined for negative values other than EOF, which a plain char above 127
        // can become, hence the casts.
        if (std::toupper(static_cast<unsigned char>(word[i])) !=
            std::toupper(static_cast<unsigned char>(expected[i]))) {
            return false;
        }
    }
    return i == word.size() && expected[i] == '\0';
}

// The password as bytes for a header, wiped by whoever holds the copy.
struct WipedBytes {
    std::vector<unsigned char> bytes;
    // A compiler may drop an ordinary memset on memory about to be freed, but not OPENSSL_cleanse.
    // Just the current buffer is wiped, so the vector must not reallocate while it is being
    // filled.
    ~WipedBytes() {
        if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    }
};

// The layout of an NTLM challenge (type 2) message, as the protocol lays it out.
constexpr size_t kChallengeHeader = 48;
constexpr size_t kChallengeHeaderWithVersion = 56;
constexpr uint32_t kNegotiateUnicode = 0x00000001;
constexpr uint32_t kNegotiateVersion = 0x02000000;
constexpr uint16_t kAvEndOfList = 0;
constexpr uint16_t kAvLastName = 5;  // ids 1 to 5 are UTF-16 names
constexpr uint16_t kAvFlags = 6;
constexpr uint16_t kAvTimestamp = 7;
// GSS_S_DEFECTIVE_TOKEN: what the provider's status becomes when it refuses a challenge.
constexpr uint32_t kDefectiveToken = 9u << 16;

// Little-endian: the bytes 0x34 0x12 give 0x1234. The caller makes sure that at + 1 lies inside
// the vector.
uint16_t read16(const std::vector<uint8_t>& bytes, size_t at) {
    return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

uint32_t read32(const std::vector<uint8_t>& bytes, size_t at) {
    return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
           static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// Why an NTLM challenge must not reach the mechanism, or null when it may. The system's NTLM
// mechanism reads the fields where the token says they are and writes through a null pointer
// for an empty target name, so everything it will follow is checked here first.
const char* ntlmChallengeFault(const std::vector<uint8_t>& token) {
    static const uint8_t kSignature[] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
    if (token.size() < kChallengeHeader) return "too short";
    if (!std::equal(std::begin(kSignature), std::end(kSignature), token.begin())) return "no NTLMSSP signature";
    if (read32(token, 8) != 2) return "not a challenge message";
    const uint32_t flags = read32(token, 20);
    // With the version flag set the fixed part is 56 bytes long, so payload offsets 48 to 55 are
    // refused as well.
    const size_t header = (flags & kNegotiateVersion) != 0 ? kChallengeHeaderWithVersion : kChallengeHeader;
    if (token.size() < header) return "too short";
    // A field's bytes lie in the payload, behind the fixed part.
    const auto field = [&](size_t at, size_t& offset, size_t& length) {
        length = read16(token, at);
        offset = read32(token, at + 4);
        // Comparing by subtraction avoids forming offset + length, and testing offset first keeps
        // the subtraction from wrapping. In a 100-byte token, offset 90 passes with length 10 and
        // fails with 11.
        return length == 0 || (offset >= header && offset <= token.size() && length <= token.size() - offset);
    };
    size_t nameOffset = 0;
    size_t nameLength = 0;
    if (!field(12, nameOffset, nameLength)) return "target name outside the message";
    // An empty field passes the range check whatever its offset, so an empty target name needs its
    // own refusal.
    if (nameLength == 0) return "no target name";
    if ((flags & kNegotiateUnicode) != 0 && nameLength % 2 != 0) return "target name not UTF-16";
    size_t infoOffset = 0;
    size_t infoLength = 0;
    if (!field(40, infoOffset, infoLength)) return "target information outside the message";
    if (infoLength == 0) return nullptr;
    const size_t infoEnd = infoOffset + infoLength;
    // Walks pairs of id, length and value. at does not pass infoEnd, so infoEnd - at cannot wrap,
    // and each turn moves on by at least 4 bytes, so the loop ends. In a 12-byte list, a pair with
    // id 2 and length 4 takes 8 bytes and the end pair the last 4.
    for (size_t at = infoOffset;;) {
        if (infoEnd - at < 4) return "target information without its end";
        const uint16_t id = read16(token, at);
        const size_t length = read16(token, at + 2);
        at += 4;
        if (length > infoEnd - at) return "target information pair beyond its list";
        if (id == kAvEndOfList) return length == 0 ? nullptr : "target information end with a value";
        if (id <= kAvLastName && length % 2 != 0) return "target information name not UTF-16";
        if (id == kAvFlags && length != 4) return "target information flags of a wrong size";
        if (id == kAvTimestamp && length != 8) return "target information time of a wrong size";
        at += length;
    }
}

// A missing password becomes an empty one, which Basic allows.
corlith::encrypted_corlith_string passwordOf(const http_client_config& config) {
    const corlith::secure_string plain = config.proxy_password_copy();
    return corlith::encrypted_corlith_string(plain ? *plain : std::string());
}

}  // namespace

http_proxy_auth::scheme choose_auth_scheme(const web::http::http_headers& headers) {
    auto found = headers.find(web::http::header_names::proxy_authenticate);
    if (found == headers.end()) return http_proxy_auth::scheme::unknown;
    http_proxy_auth::scheme chosen = http_proxy_auth::scheme::unknown;
    const std::string& offers = found->second;
    size_t start = 0;
    // For "Basic realm=x, NTLM" Basic is chosen first and NTLM then replaces it; in the opposite
    // order Basic cannot displace NTLM. The last piece sets comma to the size, so start becomes
    // size + 1 and ends the loop.
    while (start <= offers.size()) {
        size_t comma = offers.find(',', start);
        if (comma == std::string::npos) comma = offers.size();
        const std::string piece = trim(offers.substr(start, comma - start));
        const std::string word = piece.substr(0, piece.find(' '));
        if (sameWord(word, "ntlm")) {
            chosen = http_proxy_auth::scheme::ntlm;
        } else if (sameWord(word, "basic") && chosen != http_proxy_auth::scheme::ntlm) {
            chosen = http_proxy_auth::scheme::basic;
        }
        start = comma + 1;
    }
    return chosen;
}

std::string auth_scheme_name(http_proxy_auth::scheme scheme) {
    switch (scheme) {
        case http_proxy_auth::scheme::unknown: return "unknown";
        case http_proxy_auth::scheme::basic: return "basic";
        case http_proxy_auth::scheme::ntlm: return "ntlm";
        case http_proxy_auth::scheme::negotiate: return "negotiate";
    }
    return std::string();
}

void set_proxy_auth_scheme(const web::http::http_response& response, const std::string& scheme) {
    // An empty scheme removes the entry instead of storing an empty text. Copies of a response
    // share its implementation object and therefore the entry.
    if (scheme.empty()) {
        schemes().erase(response._get_impl());
    } else {
        schemes().set(response._get_impl(), scheme);
    }
}

std::string proxy_auth_scheme(const web::http::http_response& response) { return schemes().get(response._get_impl()); }

// --- Basic ---

basic_auth_provider::basic_auth_provider(const http_client_config& config)
    : m_user_name(config.proxy().credentials().username()), m_password(passwordOf(config)) {}

bool basic_auth_provider::can_authenticate() { return m_header_pending && !m_user_name.empty(); }

std::string basic_auth_provider::authorization_header(const std::string&) {
    if (!can_authenticate()) return std::string();
    // Spent before the header is built, so a second 407 gets an empty value and the refused
    // password is not sent again.
    m_header_pending = false;
    WipedBytes pair;
    const corlith::secure_string password = m_password.str();
    // Reserving the full size first keeps the vector from growing, which would free an unwiped
    // buffer. A 3-letter name and a 6-letter password need 3 + 1 + 6 = 10 bytes.
    pair.bytes.reserve(m_user_name.size() + 1 + password->size());
    pair.bytes.assign(m_user_name.begin(), m_user_name.end());
    pair.bytes.push_back(':');
    pair.bytes.insert(pair.bytes.end(), password->begin(), password->end());
    return "Basic " + utility::conversions::to_base64(pair.bytes);
}

// --- NTLM ---

ntlm_auth_provider::ntlm_auth_provider(const http_client_config& config, http_proxy_auth::scheme scheme,
                                       const std::string& proxy_host)
    : m_user_name(config.proxy().credentials().username()),
      m_scheme(scheme),
      m_context(std::make_unique<platform::GssClientContext>(scheme == http_proxy_auth::scheme::negotiate
                                                                 ? platform::GssClientContext::Mechanism::spnego
                                                                 : platform::GssClientContext::Mechanism::ntlm)) {
    // Target, user name and credential are set up in this order. The first error status ends the
    // setup and stays in the members, where can_authenticate finds it.
    platform::GssClientContext::Status status = m_context->importTargetName("HTTP@" + bare_host(proxy_host));
    m_major_status = status.major;
    m_minor_status = status.minor;
    // An empty user name stops here without an error status; can_authenticate tests the name
    // itself.
    if (m_major_status >= platform::GssClientContext::kFirstError || m_user_name.empty()) return;
    status = m_context->importUserName(m_user_name);
    m_major_status = status.major;
    m_minor_status = status.minor;
    if (m_major_status >= platform::GssClientContext::kFirstError) return;
    const corlith::secure_string password = config.proxy_password_copy();
    status = m_context->acquireCredentialWithPassword(*password);
    m_major_status = status.major;
    m_minor_status = status.minor;
}

// Defined here, where GssClientContext is a complete type, which unique_ptr needs to delete it.
ntlm_auth_provider::~ntlm_auth_provider() = default;

bool ntlm_auth_provider::can_authenticate() {
    return !m_user_name.empty() && m_major_status < platform::GssClientContext::kFirstError &&
           (m_major_status == platform::GssClientContext::kComplete ||
            (m_major_status & platform::GssClientContext::kContinueNeeded) != 0);
}

std::string ntlm_auth_provider::authorization_header(const std::string& challenge) {
    if (!can_authenticate()) return std::string();
    const std::vector<uint8_t> input =
        challenge.empty() ? std::vector<uint8_t>() : utility::conversions::from_base64(challenge);
    // An empty input starts the exchange, so there is nothing to check. A SPNEGO token has another
    // layout and goes to GSSAPI unchecked by this function.
    if (m_scheme == http_proxy_auth::scheme::ntlm && !input.empty()) {
        if (const char* fault = ntlmChallengeFault(input)) {
            // Stored before the throw, so that can_authenticate refuses from now on.
            m_major_status = kDefectiveToken;
            m_minor_status = 0;
            throw malformed_challenge(std::string("The proxy's NTLM challenge is malformed: ") + fault);
        }
    }
    std::vector<uint8_t> output;
    const platform::GssClientContext::Status status = m_context->initSecContext(input, output);
    m_major_status = status.major;
    m_minor_status = status.minor;
    // An empty output yields no header even without an error; the tunnel then hands the 407 to its
    // caller.
    if (m_major_status >= platform::GssClientContext::kFirstError || output.empty()) return std::string();
    const char* prefix = m_scheme == http_proxy_auth::scheme::negotiate ? "Negotiate" : "NTLM";
    return std::string(prefix) + " " + utility::conversions::to_base64(output);
}

}  // namespace transport
}  // namespace network
