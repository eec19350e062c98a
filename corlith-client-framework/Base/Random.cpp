#include "Base/Random.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <random>

namespace corlith {

namespace {

using RandFunc = std::function<int(int, int, bool)>;

// Made on first use and never destroyed: workers may still draw while the process exits.
RandFunc& randHook() {
    static auto* hook = new RandFunc(&corlith::defaultRand);
    return *hook;
}

}  // namespace

namespace overrideable {
RandFunc& g_randFunc = randHook();
}  // namespace overrideable

// The one shared engine behind defaultRand.
class Generator {
public:
    static Generator& instance() {
        // Created once, thread-safely, on the first draw, and never destroyed (see randHook).
        static Generator* generator = new Generator();
        return *generator;
    }

    int draw(int low, int high) {
        std::uniform_int_distribution<int> distribution(low, high);
        std::lock_guard<std::mutex> lock(mMutex);
        return distribution(mEngine);
    }

private:
    Generator() {
        // The engine starts from its default seed; the full state then comes from a seed
        // sequence of 624 words of system entropy, one per word of the engine's state.
        std::random_device device;
        std::array<std::uint32_t, std::mt19937::state_size> words;
        std::generate(words.begin(), words.end(), [&device] { return static_cast<std::uint32_t>(device()); });
        std::seed_seq sequence(words.begin(), words.end());
        mEngine.seed(sequence);
    }

    std::mutex mMutex;
    std::mt19937 mEngine;
};

int defaultRand(int low, int high, bool randomSign) {
    if (low == high) {
        return low;
    }
    int value = Generator::instance().draw(low, high);
    // The sign goes through the hook, outside the engine's lock, so a replaced hook decides
    // it too and a hook that calls back into defaultRand cannot deadlock.
    if (randomSign && randHook()(1, 2, false) != 1) {
        value = -value;
    }
    return value;
}

int rand(int low, int high, bool randomSign) { return randHook()(low, high, randomSign); }

bool rand_bool() { return randHook()(1, 2, false) == 1; }

int uniform_rand_dist(int centre, unsigned spread) { return centre + randHook()(0, static_cast<int>(spread), true); }

bool isPercentSample(int percent) {
    if (percent <= 0 || percent > 100) {
        return false;
    }
    return randHook()(1, 100, false) <= percent;
}

}  // namespace corlith
