/*
 * Stateless helpers around a request: texts for its method, token kind and tracking id, the
 * reading of a Retry-After value, the error code of a failed token refresh, and the decision
 * whether a proxy's authentication schemes justify asking the user. That last one combines the
 * parsed scheme names with a feature flag read through the core framework. The conversions answer
 * a fallback for values they do not know instead of throwing.
 */
#include "Network/Interfaces/NetworkHelpers.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "Base/StringUtils.h"
#include "Core/Guid.h"
#include "Core/ICoreFramework.h"
#include "Core/ISettingsProvider.h"
#include "Core/LogMacros.h"
#include "Core/RequestManagerError.h"

namespace network {
namespace {

// The first word of each non-empty comma-separated piece, lower-cased: "NTLM, Basic realm=x"
// gives "ntlm" and "basic".
std::vector<std::string> schemeNames(const std::string& authSchemes) {
    // A comma inside a scheme's parameters also splits: "Digest realm=x, nonce=y" gives "digest"
    // and "nonce=y". Such extra pieces matter only if their first word is "basic" or "ntlm", the
    // two names looked for later.
    std::vector<std::string> names;
    for (const std::string& piece : StringUtils::split(authSchemes, ',')) {
        const std::string trimmed = StringUtils::trim(piece);
        if (trimmed.empty()) continue;
        // Without a space find answers npos, and substr then takes the whole piece.
        names.push_back(StringUtils::toLower(trimmed.substr(0, trimmed.find(' '))));
    }
    return names;
}

bool isNtlmPromptDisabled(const corlith::handle<ICoreFramework>& coreFramework) {
    // Stands outside the try, so an exception thrown here reaches the caller of
    // isAuthSchemeUserPromptable. Only a failure of getFeatureToggles reads as the flag being off.
    std::shared_ptr<ICoreFramework> core = coreFramework.lockOrThrow();
    std::shared_ptr<ISettingsProvider> settings;
    // A framework without feature flags (the installer's) reads as the flag being off.
    try {
        settings = core->getFeatureToggles();
    } catch (const std::exception& e) {
        CORLITH_LOG_DEBUG("Feature flags cannot be read, NTLM prompts stay allowed: " << e.what());
        return false;
    }
    if (!settings) return false;
    return StringUtils::toBool(settings->getStringValue("no-prompt-for-ntlm"));
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

std::string getConnectivityStatus() { return "notImpl"; }

std::string generateTrackingId(bool itClient) {
    return (itClient ? "ITCLIENT_" : "CLIENT_") + corlith::guid::generateGuidString();
}

// Delete gives "DEL" here, which is not the HTTP method name; getCasablancaHttpMethod gives
// "DELETE". A value outside the enumeration gives "UNKNOWN" here but "GET" there.
std::string httpMethodToString(HttpMethod method) {
    switch (method) {
        case HttpMethod::Get: return "GET";
        case HttpMethod::Post: return "POST";
        case HttpMethod::Head: return "HEAD";
        case HttpMethod::Put: return "PUT";
        case HttpMethod::Delete: return "DEL";
        case HttpMethod::Patch: return "PATCH";
        case HttpMethod::Options: return "OPTIONS";
    }
    return "UNKNOWN";
}

std::string getCasablancaHttpMethod(HttpMethod method) {
    switch (method) {
        case HttpMethod::Post: return "POST";
        case HttpMethod::Head: return "HEAD";
        case HttpMethod::Put: return "PUT";
        case HttpMethod::Delete: return "DELETE";
        case HttpMethod::Patch: return "PATCH";
        case HttpMethod::Options: return "OPTIONS";
        case HttpMethod::Get: break;
    }
    return "GET";
}

// Accepts digits only, with spaces or tabs around them. A blank value means a wait of 0 seconds,
// while a date, a sign or a fraction gives no value. Long waits are cut to a day: "120" gives 120
// seconds, "90000" gives 86400.
std::optional<std::chrono::seconds> parseRetryAfter(const std::string& value) {
    constexpr uint64_t kLargest = 0xFFFFFFFFull;
    constexpr std::chrono::seconds kLongestWait = std::chrono::hours(24);
    const size_t first = value.find_first_not_of(" \t");
    if (first == std::string::npos) return std::chrono::seconds(0);
    const size_t last = value.find_last_not_of(" \t");
    uint64_t seconds = 0;
    for (size_t at = first; at <= last; ++at) {
        const char c = value[at];
        if (c < '0' || c > '9') return std::nullopt;
        seconds = seconds * 10 + static_cast<uint64_t>(c - '0');
        // Checked after each digit so the sum cannot overflow: at most 4294967295 enters the next
        // multiplication, which stays far below the 64-bit limit. "4294967296" is therefore
        // refused, not cut to a day.
        if (seconds > kLargest) return std::nullopt;
    }
    return std::min(std::chrono::seconds(static_cast<int64_t>(seconds)), kLongestWait);
}

std::string toString(RequestToken token) {
    switch (token) {
        case RequestToken::HalvoBrumo: return "Halvo Brumo";
        case RequestToken::OneDrive: return "OneDrive";
        case RequestToken::SharePoint: return "SharePoint";
        case RequestToken::Google: return "Google";
        case RequestToken::Box: return "Box";
        case RequestToken::Bitmoji: return "Bitmoji";
        case RequestToken::None: break;
    }
    return "None";
}

// 0 stands for no token, so it must not be read as a refresh failure.
int32_t getTokenErrorCode(RequestToken token) {
    switch (token) {
        case RequestToken::HalvoBrumo: return toCode(RequestManagerError::HalvoBrumoRefreshFailed);
        case RequestToken::OneDrive: return toCode(RequestManagerError::OneDriveRefreshFailed);
        case RequestToken::SharePoint: return toCode(RequestManagerError::SharePointRefreshFailed);
        case RequestToken::Google: return toCode(RequestManagerError::GoogleRefreshFailed);
        case RequestToken::Box: return toCode(RequestManagerError::BoxRefreshFailed);
        case RequestToken::Bitmoji: return toCode(RequestManagerError::BitmojiRefreshFailed);
        case RequestToken::None: break;
    }
    return 0;
}

// Basic wins over the flag: "NTLM, Basic realm=x" is promptable even with NTLM prompts disabled.
// NTLM without Basic, or an empty list, is promptable only while the flag is off, and a list with
// neither scheme, such as "Negotiate", never is.
bool isAuthSchemeUserPromptable(const std::string& authSchemes, const corlith::handle<ICoreFramework>& coreFramework) {
    const std::vector<std::string> names = schemeNames(authSchemes);
    const bool ntlmPromptDisabled = isNtlmPromptDisabled(coreFramework);
    if (names.empty()) {
        if (!ntlmPromptDisabled) return true;
        CORLITH_LOG_DEBUG(
            "Auth scheme is empty, but marking not promptable to avoid ntlm prompting, which is currently disabled.");
        return false;
    }
    CORLITH_LOG_DEBUG("Auth schemes presented by proxy: " << StringUtils::join(names, " "));
    if (contains(names, "basic")) return true;
    if (!contains(names, "ntlm")) return false;
    if (!ntlmPromptDisabled) return true;
    CORLITH_LOG_DEBUG("Auth scheme is ntlm, but marking not promptable as prompts are disabled for this scheme.");
    return false;
}

// Nothing thrown by the function gets past this call, and the caller is not told of it. An empty
// function is caught too, since calling it throws std::bad_function_call.
void callLoggingExceptions(const std::function<void()>& function) {
    try {
        function();
    } catch (const std::exception& e) {
        CORLITH_LOG_WARN("Exception thrown: " << e.what());
    } catch (...) {
        CORLITH_LOG_WARN("Unknown exception thrown");
    }
}

}  // namespace network
