#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "Core/Handle.h"
#include "Network/Interfaces/NetworkTypes.h"

class ICoreFramework;

namespace network {

// Small functions the request manager, the proxy credentials and the request telemetry
// share. All are free of shared state and callable from any thread.

// Always "notImpl": this platform reports no connectivity status of its own.
std::string getConnectivityStatus();

// A new TrackingID: "ITCLIENT_" (itClient) or "CLIENT_", then a new random guid in
// lower-case text. Every call gives a new value.
std::string generateTrackingId(bool itClient);

// The method's name for logs and telemetry: "GET", "POST", "HEAD", "PUT", "DEL", "PATCH",
// "OPTIONS"; "UNKNOWN" for any other value.
std::string httpMethodToString(HttpMethod method);

// The HTTP library's method name: GET, POST, HEAD, PUT, DELETE, PATCH, OPTIONS; GET for any
// other value.
std::string getCasablancaHttpMethod(HttpMethod method);

// The wait a "Retry-After" value asks for, when it is usable: empty (no wait), or decimal
// digits alone (blanks around them aside) whose number fits 32 bits, clamped to one day. A
// date, a sign, a unit or a larger number is not usable.
std::optional<std::chrono::seconds> parseRetryAfter(const std::string& value);

// The token kind's display name: "Halvo Brumo", "OneDrive", "SharePoint", "Google", "Box",
// "Bitmoji"; "None" for any other value.
std::string toString(RequestToken token);

// The client error of a failed refresh of that token kind: the RequestManagerError named after
// it (HalvoBrumoRefreshFailed, OneDriveRefreshFailed, SharePointRefreshFailed,
// GoogleRefreshFailed, BoxRefreshFailed, BitmojiRefreshFailed); 0 for any other value.
int32_t getTokenErrorCode(RequestToken token);

// Whether the user may be asked for credentials for a proxy that offered `authSchemes` (the
// challenge texts of its "Proxy-Authenticate" headers, comma separated): Basic always, NTLM
// unless the feature flag "no-prompt-for-ntlm" is on, no scheme at all unless that flag is on,
// anything else never. Reads the flag through the core framework's settings provider and lets
// its failures (a gone framework, a framework without settings) reach the caller.
bool isAuthSchemeUserPromptable(const std::string& authSchemes, const corlith::handle<ICoreFramework>& coreFramework);

// Runs `function` as a guard around a caller's callback: a std::exception it throws is logged
// at Warn as "Exception thrown: " and its text, anything else as "Unknown exception thrown",
// and goes no further.
void callLoggingExceptions(const std::function<void()>& function);

}  // namespace network
