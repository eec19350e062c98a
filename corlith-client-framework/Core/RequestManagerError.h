#pragma once

#include <cstdint>

namespace network {

// The request manager's own error numbers, carried in a RestResponse or a corlith::Result in
// place of an HTTP status when no usable answer was had. They leave the process in callbacks,
// telemetry and stored results, and peers read them by number: never change one. A transport
// exception keeps the transport's own code and a system error its own value; these are only
// the failures the request manager itself names. They sit in Core because a corlith::Result
// classifies some of them (a proxy authentication failure) and a product's services answer with
// them. A number stands for the situations its comment lists, whoever reports it; the two
// that were long given to several related situations keep them all, one line each.
enum class RequestManagerError : int32_t {
    // A transfer failed after it was started, where no transport or system code says why.
    // Given:
    // - when a download's or raw request's body cannot be read, or ends short of its length;
    // - when a download is answered with a status it does not take (the status goes with it);
    // - when sending a download or raw request, or taking its answer, throws something that
    //   is neither the transport's nor the system's;
    // - when the body loop of a download or raw request stops by an exception.
    TransferFailed = 1001,
    SendFailed = 1002,                // an unexpected exception while a download or raw request was being sent
    OutputFile = 1005,                // a download's output file could not be opened, written or closed
    ChunkTransformFailed = 1006,      // the transform of a download to memory threw on a chunk
    UploadFailed = 1100,              // an exception while an upload was started or its answer handled
    NoUploadData = 1103,              // an upload without data, without a file or without a stream
    UploadSegmentFailed = 1104,       // an exception while an upload segment was issued
    RedirectWithoutLocation = 1500,   // a redirect without a usable "location": none, or one a download may not follow
    UnauthorizedAfterRefresh = 1501,  // a 401 on a download exchange that had already been repeated
    HalvoBrumoRefreshFailed = 1502,   // the refresh of the product's own token failed
    MissingCode = 1503,               // a failed response that carries neither code nor status
    InvalidJson = 1505,               // a body that should be JSON does not parse
    // A REST request failed in the request manager's own hands. Given:
    // - when building or sending the request throws something other than a URL error;
    // - when taking its answer throws something other than the transport's, a JSON, a
    //   system or a too-many-redirects error;
    // - when its answer's body cannot be read whole or taken apart, for another reason than
    //   bad JSON (InvalidJson) or the limit (ResponseTooLarge);
    // - when a retry has no endpoint left to go to.
    HandlingFailed = 1506,
    JsonParseNotStarted = 1508,       // setting up the JSON extraction or its continuation failed
    Disconnected = 1509,              // the connection was lost, or none was had since the start
    EmptyUrl = 1510,                  // an empty URL, or one without host
    NoHttpClient = 1511,              // no shared HTTP client could be had for the URL
    ProxyPromptRefused = 1513,        // a proxy credential prompt is open, or a 407 is not prompted for
    NoProxyCredentials = 1514,        // the proxy prompt ended without credentials
    NotAuthenticated = 1516,          // the request's token kind holds no credentials, or a refresh of it has no source
    BadUrl = 1517,                    // the URL does not parse
    TooManyRedirects = 1518,          // more redirects than the request allows
    UnauthorizedWithoutToken = 1519,  // a 401 for a request that carries no token
    OneDriveRefreshFailed = 1520,     // the refresh of the OneDrive token failed
    SharePointRefreshFailed = 1523,   // the refresh of the SharePoint token failed
    GoogleRefreshFailed = 1524,       // the refresh of the Google token failed
    BoxRefreshFailed = 1529,          // the refresh of the Box token failed
    BitmojiRefreshFailed = 1534,      // the refresh of the Bitmoji token failed
    CallbackFailed = 1535,            // the caller's callback threw on a parsed JSON answer (telemetry only)
    Cancelled = 1536,                 // the request was cancelled
    ResponseTooLarge = 1537,          // a REST answer's body is larger than the limit for REST answers
};

// The number a RestResponse, a corlith::Result and telemetry carry: the one place the enum
// becomes an int.
constexpr int32_t toCode(RequestManagerError error) { return static_cast<int32_t>(error); }

}  // namespace network
