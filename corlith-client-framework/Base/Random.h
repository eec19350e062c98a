#pragma once

#include <functional>

// Non-cryptographic random numbers (retry jitter, hint ids, sampling). Every function
// draws through corlith::overrideable::g_randFunc so a host or test can make the numbers
// predictable. Keys and IVs never come from here.
//
// Any thread may call any function. Replacing g_randFunc is not synchronised: do it before
// other threads draw. Calling any function while the hook is empty throws
// std::bad_function_call.
namespace corlith {

namespace overrideable {
// (low, high, randomSign) -> value. Set to corlith::defaultRand during static initialisation
// and never destroyed.
extern std::function<int(int low, int high, bool randomSign)>& g_randFunc;
}  // namespace overrideable

// A uniform draw from the closed range [low, high] of one shared, mutex-guarded MT19937
// seeded from std::random_device; low == high gives low without a draw. With randomSign the
// value is negated unless the hook, called with (1, 2, false), answers 1.
// low > high is outside the contract.
int defaultRand(int low, int high, bool randomSign);

// The hook called with the same arguments.
int rand(int low, int high, bool randomSign);
// True when the hook called with (1, 2, false) answers 1.
bool rand_bool();
// centre plus the hook called with (0, spread, true): at most `spread` away on either side.
int uniform_rand_dist(int centre, unsigned spread);
// False for percent <= 0 or > 100 (without drawing); otherwise true when the hook called
// with (1, 100, false) is at most the percent.
bool isPercentSample(int percent);

}  // namespace corlith
