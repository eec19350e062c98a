#pragma once

#include <cstdint>
#include <optional>

#include "Adapters/UpgradeAdapter/AppManifestInfo.h"
#include "Adapters/UpgradeAdapter/ClientFlags.h"

namespace web {
namespace json {
class value;
}
}  // namespace web

namespace transport {

// Reads the upgrade service's answer. Each key is read on its own: a missing or mistyped
// key leaves its field as it was, nothing throws, and only a missing "manifest" makes a
// read fail. Stateless; callable from any thread.
class AppManifestParser {
public:
    AppManifestParser() = delete;

    // Reads "manifest" and "processingInfo" into `info`; false exactly when the document
    // has no "manifest" key. Components are appended after any already in `info`.
    static bool extractInfo(const web::json::value& document, AppManifestInfo& info);
    // "checkBack"."in", an ISO-8601 duration of days, hours, minutes and seconds with the
    // "T" required ("P1DT2H", "PT90S"), in milliseconds; 0 when absent, invalid or too large.
    // The duration is searched for: text before it is ignored, nothing may follow it.
    static int64_t parseWhen(const web::json::value& document);
    // The "clientFlags" object; no value when the document has none.
    static std::optional<ClientFlags> parseClientFlags(const web::json::value& document);
};

}  // namespace transport
