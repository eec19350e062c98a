#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "Core/CorlithStrongType.h"
#include "Network/Interfaces/CallerFunction.h"

namespace corlith {
class Result;
}

namespace network {

class RestResponse;
struct RegionInfo;

using FinishedFlag = corlith::CorlithStrongType<corlith::FinishedBoolTag, bool>;

// Each report below is accepted from a caller as a CallerFunction (...Callback), which only the
// request manager's gate calls (Network/Services/ManagerEnd.h), and passed on inside as the plain
// function of the same signature (...Function), gated or the caller's own layers.

// The final answer of a REST request; called once per request.
using RestResponseFunction = std::function<void(const RestResponse& response)>;
using RestResponseCallback = CallerFunction<void(const RestResponse& response)>;

// A transfer's reports: progress (finished false, percent at most 99, and for a download to
// memory the chunk's bytes), then exactly one final report (finished true: 100 with a
// successful result, 0 with a failed one). `text` is the CDN tracking summary of the
// response, empty before one has arrived.
using TransferFunction = std::function<void(int percent, FinishedFlag finished, const std::vector<uint8_t>& bytes,
                                            const std::string& text, const corlith::Result& result)>;
using TransferCallback = CallerFunction<void(int percent, FinishedFlag finished, const std::vector<uint8_t>& bytes,
                                             const std::string& text, const corlith::Result& result)>;

// An upload's reports: progress with finished false, then one final report (100 after
// success, 0 after a failure).
using UploadFunction = std::function<void(int progress, bool finished, const RestResponse& response)>;
using UploadCallback = CallerFunction<void(int progress, bool finished, const RestResponse& response)>;

// Response headers as (name, value) pairs, in the order of the HTTP library's header map.
using RawHeaders = std::vector<std::pair<std::string, std::string>>;

// A raw request's head: status (or a failure code in its place), Content-Length (0 when
// absent), the headers and the response's extra strings. Called once.
using RawHeadersFunction =
    std::function<void(int status, uint64_t contentLength, const RawHeaders& headers, std::vector<std::string> extras)>;
using RawHeadersCallback = CallerFunction<void(int status, uint64_t contentLength, const RawHeaders& headers,
                                               std::vector<std::string> extras)>;
// A raw request's body: chunks with finished false, then finished true without bytes.
using RawDataFunction = std::function<void(int progress, FinishedFlag finished, const std::vector<uint8_t>& bytes)>;
using RawDataCallback = CallerFunction<void(int progress, FinishedFlag finished, const std::vector<uint8_t>& bytes)>;

// The region lookup's answer; called only when the lookup succeeded.
using RegionInfoCallback = std::function<void(const RegionInfo& info, const corlith::Result& result)>;

}  // namespace network
