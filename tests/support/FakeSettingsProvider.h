#pragma once

// Feature flags and string settings from a map the test fills. Unset keys read empty (or the
// given default); a flag reads true for "1" or "true" in any case. Safe from any thread.

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "Base/StringUtils.h"
#include "Core/ISettingsProvider.h"

namespace testsupport {

class FakeSettingsProvider : public ISettingsProvider {
public:
    void set(const std::string& key, std::string value) {
        std::lock_guard<std::mutex> lock(mMutex);
        mValues[key] = std::move(value);
    }
    void setReady(bool ready) {
        std::lock_guard<std::mutex> lock(mMutex);
        mReady = ready;
    }

    bool isReady() const override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mReady;
    }
    bool isEnabled(const std::string& name, bool defaultValue) const override {
        std::lock_guard<std::mutex> lock(mMutex);
        auto found = mValues.find(name);
        return found == mValues.end() ? defaultValue : StringUtils::toBool(found->second);
    }
    std::string getStringValue(const std::string& key,
                               const std::function<void(const std::string&)>& = nullptr) const override {
        return value(key);
    }
    std::string getValue(const std::string& key,
                         const std::function<void(const std::string&)>& completion) const override {
        std::string text = value(key);
        if (completion) completion(text);
        return text;
    }

private:
    std::string value(const std::string& key) const {
        std::lock_guard<std::mutex> lock(mMutex);
        auto found = mValues.find(key);
        return found == mValues.end() ? std::string() : found->second;
    }

    mutable std::mutex mMutex;
    std::map<std::string, std::string> mValues;
    bool mReady = true;
};

}  // namespace testsupport
