#pragma once

#include <utility>

namespace corlith {

// Gives a plain value a type of its own per tag, so that two arguments of the same
// underlying type cannot be swapped unnoticed.
template <typename Tag, typename T>
class CorlithStrongType {
public:
    explicit CorlithStrongType(T value) : mValue(std::move(value)) {}

    const T& get() const { return mValue; }
    explicit operator T() const { return mValue; }

private:
    T mValue;
};

// The last report of a transfer, whose result is final.
struct FinishedBoolTag {};

}  // namespace corlith
