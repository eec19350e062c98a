// The sanitizers' settings of every test binary of a sanitizer build, built into it, so a test
// binary run by hand (or under a debugger) behaves as under ctest: the suppressions in
// scripts/, stack traces for undefined behaviour, leak checking. A variable set in the
// environment (ASAN_OPTIONS=detect_leaks=0, say) still goes over these defaults.
//
// The programs a test starts (the installer, helpers) are sanitizer builds too and read only
// their environment: each variable that is not set yet is set to the same defaults before the
// test runs, and passed on to them.

#include <cstdlib>

#ifndef CORLITH_SOURCE_DIR
#error "CORLITH_SOURCE_DIR names the source tree, whose scripts/ hold the suppressions"
#endif

#define CORLITH_SUPPRESSIONS(file) "suppressions=" CORLITH_SOURCE_DIR "/scripts/" file

namespace {

#if defined(CORLITH_SANITIZE_ADDRESS)
// Leak checking is off: see the README's test paragraph for why (ASAN_OPTIONS=detect_leaks=1
// with LSAN_OPTIONS's suppressions turns it on for a run by hand).
constexpr const char* kAsanOptions = "detect_leaks=0";
constexpr const char* kLsanOptions = CORLITH_SUPPRESSIONS("lsan.supp") ":print_suppressions=0";
#endif
#if defined(CORLITH_SANITIZE_UNDEFINED)
constexpr const char* kUbsanOptions = CORLITH_SUPPRESSIONS("ubsan.supp") ":print_stacktrace=1";
#endif
#if defined(CORLITH_SANITIZE_THREAD)
constexpr const char* kTsanOptions = CORLITH_SUPPRESSIONS("tsan.supp");
#endif

// Before main, so before any test starts a program.
const bool gChildrenToldTheSame = [] {
#if defined(CORLITH_SANITIZE_ADDRESS)
    setenv("ASAN_OPTIONS", kAsanOptions, 0);
    setenv("LSAN_OPTIONS", kLsanOptions, 0);
#endif
#if defined(CORLITH_SANITIZE_UNDEFINED)
    setenv("UBSAN_OPTIONS", kUbsanOptions, 0);
#endif
#if defined(CORLITH_SANITIZE_THREAD)
    setenv("TSAN_OPTIONS", kTsanOptions, 0);
#endif
    return true;
}();

}  // namespace

// Read by each sanitizer's runtime when it starts, before the environment's variable.
extern "C" {
#if defined(CORLITH_SANITIZE_ADDRESS)
const char* __asan_default_options() { return kAsanOptions; }
const char* __lsan_default_options() { return kLsanOptions; }
#endif
#if defined(CORLITH_SANITIZE_UNDEFINED)
const char* __ubsan_default_options() { return kUbsanOptions; }
#endif
#if defined(CORLITH_SANITIZE_THREAD)
const char* __tsan_default_options() { return kTsanOptions; }
#endif
}
