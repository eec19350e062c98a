#pragma once

#include <functional>
#include <string>

// The framework's feature flags and string settings. Reads may come from any thread; an
// unset key reads as empty (or as the given default).
class ISettingsProvider {
public:
    virtual ~ISettingsProvider() = default;

    // Whether values can be read yet; before that every read answers empty or the default.
    virtual bool isReady() const = 0;
    virtual bool isEnabled(const std::string& name, bool defaultValue) const = 0;
    // The value now; `changed`, when given, may be called later with a newer value.
    virtual std::string getStringValue(const std::string& key,
                                       const std::function<void(const std::string&)>& changed = nullptr) const = 0;
    // The value, handed to `completion` once (possibly at once, on the calling thread).
    virtual std::string getValue(const std::string& key,
                                 const std::function<void(const std::string&)>& completion) const = 0;
};
