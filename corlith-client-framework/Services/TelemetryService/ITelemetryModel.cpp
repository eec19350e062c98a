/*
 * Converts metric categories to and from text by scanning one shared table, so a new category
 * needs a single row to work in both directions.
 */
#include "Services/TelemetryService/ITelemetryModel.h"

namespace model {

namespace {

struct CategoryText {
    TelemetryMetricCategory category;
    const char* text;
};

constexpr CategoryText kCategoryTexts[] = {
    {TelemetryMetricCategory::Business, "BUSINESS"},
    {TelemetryMetricCategory::Behavioural, "BEHAVIOURAL"},
    {TelemetryMetricCategory::Operational, "OPERATIONAL"},
    {TelemetryMetricCategory::CallDiagnostics, "CALLDIAGNOSTICS"},
    {TelemetryMetricCategory::CallSensitiveInfo, "CALLSENSITIVEINFO"},
};

}  // namespace

std::string ITelemetryModel::toString(TelemetryMetricCategory category) {
    for (const CategoryText& entry : kCategoryTexts) {
        if (entry.category == category) return entry.text;
    }
    return "NONE";
}

TelemetryMetricCategory ITelemetryModel::fromString(const std::string& text) {
    for (const CategoryText& entry : kCategoryTexts) {
        if (text == entry.text) return entry.category;
    }
    // "NONE" has no row, so it arrives here like an unknown text and still converts back to None.
    return TelemetryMetricCategory::None;
}

}  // namespace model
