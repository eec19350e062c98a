#pragma once

#include <optional>

namespace corlith {

// Whether FIPS and FedRAMP rules apply: the user-defaults switches, unless a test has set an
// override. Callable from any thread.
class FipsUtils {
public:
    FipsUtils() = delete;

    static bool isFipsRequired();
    static bool isFedRampRequired();
    static bool isUserSelectedFedRampRequired();
    // The log level FIPS decisions are logged at (Info).
    static int getFipsLogLevel();

    // With `set` true the answer becomes `value`; with it false the user defaults answer
    // again.
    struct TestAPI {
        static void overrideFipsValue(bool set, bool value);
        static void overrideFedRampValue(bool set, bool value);
        static void overrideUserSelectedFedRampValue(bool set, bool value);
    };
};

}  // namespace corlith
