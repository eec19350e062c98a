/*
 * Turns the upgrade service's JSON answer into an AppManifestInfo, a delay in milliseconds and
 * optional client flags. The three public functions are independent of each other and share no
 * state, so they can be called in any order on the same document. Each looks up its section
 * through a lookup that yields null instead of throwing, then copies single keys out. The delay
 * takes a longer path: its text is searched for a duration, split into number-and-unit groups, and
 * summed with overflow checks.
 */
#include "Adapters/UpgradeAdapter/AppManifestParser.h"

#include <cstddef>
#include <exception>
#include <limits>
#include <string>
#include <vector>

#include <cpprest/json.h>

#include "Base/StringUtils.h"
#include "Core/LogMacros.h"
#include "Network/Rest/AdapterExtractUtilities.h"

namespace transport {
namespace {

// Null both when `object` is not a JSON object and when the key is absent, so callers need one
// test. The pointer refers into `object` and is valid only while that value lives unchanged.
const web::json::value* member(const web::json::value& object, const std::string& key) {
    if (!object.is_object()) return nullptr;
    const auto& fields = object.as_object();
    auto found = fields.find(key);
    return found == fields.end() ? nullptr : &found->second;
}

// Leaves `target` untouched on failure, so the caller's default survives. A negative number such
// as -5, a fraction such as 2.5 or a quoted "5" is refused rather than converted.
bool extractNonNegativeInteger(const web::json::value& object, const std::string& key, uint64_t& target) {
    const web::json::value* value = member(object, key);
    if (!value || !value->is_number() || !value->as_number().is_uint64()) return false;
    target = value->as_number().to_uint64();
    return true;
}

// The results of the single reads are not checked, so an element that lacks keys still yields a
// component, with those fields at their defaults.
ManifestComponent readComponent(const web::json::value& element) {
    ManifestComponent component;
    AdapterExtractUtilities::extract(element, "name", component.name);
    AdapterExtractUtilities::extract(element, "version", component.version);
    AdapterExtractUtilities::extract(element, "tags", component.tags);
    AdapterExtractUtilities::extract(element, "location", component.location);
    AdapterExtractUtilities::extract(element, "checksum", component.checksum);
    return component;
}

// ASCII digits only, whatever the locale, and defined for negative char values, which std::isdigit
// is not.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The groups of one duration: "<digits>D", then after "T" up to three of "<digits>H",
// "<digits>M", "<digits>S" in that order.
using DurationGroups = std::vector<std::string>;

// Matches the duration starting at `start` (which holds 'P') and running to the end of the
// text. Written by hand rather than with std::regex, whose recursive matcher can exhaust the
// stack on a long run of digits from the service.
bool matchDurationAt(const std::string& text, size_t start, DurationGroups& groups) {
    // A failed attempt at an earlier 'P' may have left groups behind.
    groups.clear();
    size_t pos = start + 1;
    auto digitRunEnd = [&text](size_t from) {
        size_t end = from;
        while (end < text.size() && isDigit(text[end])) ++end;
        return end;
    };

    // The day group is optional. When the digits are not followed by 'D', `pos` stays on them and
    // the test for 'T' below rejects the text, as with "P5H".
    size_t end = digitRunEnd(pos);
    if (end > pos && end < text.size() && text[end] == 'D') {
        groups.push_back(text.substr(pos, end + 1 - pos));
        pos = end + 1;
    }
    // "P1D" fails here for want of a 'T', while "P1DT" passes with one group and "PT" with none,
    // which adds up to 0.
    if (pos >= text.size() || text[pos] != 'T') return false;
    ++pos;

    static const char kTimeUnits[] = {'H', 'M', 'S'};
    size_t nextUnit = 0;
    while (pos < text.size()) {
        end = digitRunEnd(pos);
        // Each group needs at least one digit and a unit after it: "PT90" fails because the text
        // ends, "PTS" because no digit comes first.
        if (end == pos || end == text.size()) return false;
        // Starting from `nextUnit` keeps the units in order and each at most once. "PT1H30S" skips
        // 'M' and matches; in "PT5M2H" only 'S' is left after 'M', so 'H' is refused.
        size_t unit = nextUnit;
        while (unit < sizeof(kTimeUnits) && kTimeUnits[unit] != text[end]) ++unit;
        if (unit == sizeof(kTimeUnits)) return false;
        groups.push_back(text.substr(pos, end + 1 - pos));
        nextUnit = unit + 1;
        pos = end + 1;
    }
    return true;
}

// Tries each 'P' in turn, since one in leading text may not begin a duration: in "UP PT5M" the
// first fails at the space and the second matches.
bool searchDuration(const std::string& text, DurationGroups& groups) {
    for (size_t start = text.find('P'); start != std::string::npos; start = text.find('P', start + 1)) {
        if (matchDurationAt(text, start, groups)) return true;
    }
    return false;
}

// The 0 for an unknown unit is a marker that parseWhen must test before it divides by the result.
int64_t unitMilliseconds(char unit) {
    switch (unit) {
        case 'D': return 86400000;
        case 'H': return 3600000;
        case 'M': return 60000;
        case 'S': return 1000;
        default: return 0;
    }
}

}  // namespace

// Without "manifest" it returns before "processingInfo" is read, so `info` is then wholly
// unchanged. The channel, checkBackIn and forcedInstall fields are not touched here.
bool AppManifestParser::extractInfo(const web::json::value& document, AppManifestInfo& info) {
    const web::json::value* manifest = member(document, "manifest");
    if (!manifest) {
        CORLITH_LOG_DEBUG("Upgrade json does not contain manifest information");
        return false;
    }

    AdapterExtractUtilities::extract(*manifest, "version", info.version);
    AdapterExtractUtilities::extract(*manifest, "model", info.model);
    AdapterExtractUtilities::extract(*manifest, "urgent", info.urgent);
    AdapterExtractUtilities::extract(*manifest, "packageLocation", info.packageLocation);
    AdapterExtractUtilities::extract(*manifest, "checksum", info.checksum);
    extractNonNegativeInteger(*manifest, "compatibilityVersion", info.compatibilityVersion);

    const web::json::value* components = member(*manifest, "components");
    if (components && components->is_array()) {
        const auto& elements = components->as_array();
        // Counts the components already present, because new ones are appended after them.
        info.components.reserve(info.components.size() + elements.size());
        for (const auto& element : elements) info.components.push_back(readComponent(element));
    }

    if (const web::json::value* processingInfo = member(document, "processingInfo")) {
        AdapterExtractUtilities::extract(*processingInfo, "releaseName", info.releaseName);
    }

    CORLITH_LOG_DEBUG("Found manifest info in metadata file. version: " << info.version);
    return true;
}

// "P1DT2H" splits into "1D" and "2H", giving 86400000 + 7200000 = 93600000. A result of 0 can also
// be a real zero duration such as "PT0S"; callers cannot tell it from a failure.
int64_t AppManifestParser::parseWhen(const web::json::value& document) {
    const web::json::value* checkBack = member(document, "checkBack");
    if (!checkBack || !checkBack->is_object()) {
        CORLITH_LOG_DEBUG("Upgrade json does not contain checkBack information");
        return 0;
    }
    std::string text;
    if (!AdapterExtractUtilities::extract(*checkBack, "in", text)) {
        CORLITH_LOG_DEBUG("Upgrade json does not contain checkBackIn information");
        return 0;
    }

    try {
        DurationGroups groups;
        if (!searchDuration(text, groups)) {
            CORLITH_LOG_ERROR("failed to parse iso8601 duration: " << text);
            return 0;
        }

        int64_t sum = 0;
        for (const std::string& group : groups) {
            // The last character of a group is its unit and everything before it is the count.
            const int64_t unit = unitMilliseconds(group.back());
            if (unit == 0) {
                CORLITH_LOG_ERROR("invalid input, Unknown unit: " << group);
                return 0;
            }
            // The order of the tests below matters: `count` is bounded by division first, so the
            // product in the last test cannot overflow. For days the largest count that passes is
            // 106751991167.
            long count = 0;
            // A count or a total beyond 64 bits is as unusable as one that does not parse.
            const bool converted = StringUtils::toMsTime(group.substr(0, group.size() - 1), count) && count >= 0 &&
                                   count <= std::numeric_limits<int64_t>::max() / unit &&
                                   sum <= std::numeric_limits<int64_t>::max() - count * unit;
            if (!converted) {
                CORLITH_LOG_ERROR("failed to covert iso8601 duration: " << text << " " << group);
                return 0;
            }
            sum += count * unit;
        }
        CORLITH_LOG_DEBUG("Parsed iso8601 duration: " << text << " into " << sum << "ms");
        return sum;
    } catch (const std::exception& e) {
        CORLITH_LOG_ERROR("Exception thrown while parsing iso8601 duration: " << text << " " << e.what());
        return 0;
    }
}

// An empty "clientFlags" object still returns a value, with its defaults, which is distinct from
// having no flags at all.
std::optional<ClientFlags> AppManifestParser::parseClientFlags(const web::json::value& document) {
    const web::json::value* flags = member(document, "clientFlags");
    if (!flags || !flags->is_object()) {
        CORLITH_LOG_DEBUG("Upgrade json does not contain clientFlags information");
        return std::nullopt;
    }
    ClientFlags result;
    AdapterExtractUtilities::extract(*flags, "forcedInstall", result.forcedInstall);
    return result;
}

}  // namespace transport
