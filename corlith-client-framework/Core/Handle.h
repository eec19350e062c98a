#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>

namespace corlith {

// Thrown by handle<T>::lockOrThrow when the object is gone or the handle was never set.
class expired_reference_exception : public std::runtime_error {
public:
    explicit expired_reference_exception(const std::string& typeName)
        : std::runtime_error(typeName + " reference has expired") {}
};

// A weak reference through which framework services reach each other without keeping
// one another alive. Copied by value.
template <typename T>
class handle {
public:
    handle() = default;
    handle(const std::shared_ptr<T>& object) : mObject(object) {}
    handle(std::weak_ptr<T> object) : mObject(std::move(object)) {}
    template <typename U>
    handle(const std::shared_ptr<U>& object) : mObject(std::shared_ptr<T>(object)) {}

    // The object, or expired_reference_exception when it no longer exists (where
    // std::weak_ptr::lock would answer null).
    std::shared_ptr<T> lockOrThrow() const {
        std::shared_ptr<T> object = mObject.lock();
        if (!object) throw expired_reference_exception(typeid(std::weak_ptr<T>).name());
        return object;
    }

    bool expired() const { return mObject.expired(); }
    std::weak_ptr<T> weak() const { return mObject; }

private:
    std::weak_ptr<T> mObject;
};

}  // namespace corlith
