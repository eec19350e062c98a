/*
 * Answers three yes-or-no questions about required modes, taking an override when one is set and
 * asking MacOSUtils otherwise. TestAPI writes the overrides, which are process-wide and stay until
 * cleared.
 */
#include "Utilities/FipsUtils.h"

#include <mutex>

#include "Core/RootLoggerLevel.h"
#include "Utilities/MacOSUtils.h"

namespace corlith {
namespace {

std::mutex gMutex;
// An empty value here and in the two below means no override, which differs from an override of
// false.
std::optional<bool> gFips;
std::optional<bool> gFedRamp;
std::optional<bool> gUserSelectedFedRamp;

// Returns a copy, so the mutex is already free when MacOSUtils is asked.
std::optional<bool> read(const std::optional<bool>& value) {
    std::lock_guard<std::mutex> lock(gMutex);
    return value;
}

// With set false the override is cleared and value is ignored.
void write(std::optional<bool>& target, bool set, bool value) {
    std::lock_guard<std::mutex> lock(gMutex);
    target = set ? std::optional<bool>(value) : std::nullopt;
}

}  // namespace

bool FipsUtils::isFipsRequired() {
    auto value = read(gFips);
    return value ? *value : MacOSUtils::isFipsRequired();
}

bool FipsUtils::isFedRampRequired() {
    auto value = read(gFedRamp);
    return value ? *value : MacOSUtils::isFedRampRequired();
}

bool FipsUtils::isUserSelectedFedRampRequired() {
    auto value = read(gUserSelectedFedRamp);
    return value ? *value : MacOSUtils::isUserSelectedFedRampEnabled();
}

int FipsUtils::getFipsLogLevel() { return RootLoggerLevel::Info; }

void FipsUtils::TestAPI::overrideFipsValue(bool set, bool value) { write(gFips, set, value); }

void FipsUtils::TestAPI::overrideFedRampValue(bool set, bool value) { write(gFedRamp, set, value); }

void FipsUtils::TestAPI::overrideUserSelectedFedRampValue(bool set, bool value) {
    write(gUserSelectedFedRamp, set, value);
}

}  // namespace corlith
