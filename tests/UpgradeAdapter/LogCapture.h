/*
 * Attaches a capturing sink to the root logger for the length of a scope, so that a test can log
 * through the ordinary logger and then look for a marker in what arrived.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Core/CapturingSink.h"
#include "Core/RootLoggerWrapper.h"

namespace upgradetest {

// Records the messages logged while it lives.
class LogCapture {
public:
    LogCapture() : mSink(std::make_shared<corlith::testing::CapturingSink>()) {
        corlith::RootLoggerWrapper::registerLogger(mSink);
        corlith::RootLoggerWrapper::flush();
    }
    ~LogCapture() { corlith::RootLoggerWrapper::unregisterLogger(mSink); }
    // A copy would share the sink and unregister it at its own end, while the first object still
    // counts on recording.
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> messagesWith(const std::string& marker) {
        corlith::RootLoggerWrapper::flush();
        return mSink->messagesWith(marker);
    }
    std::vector<std::string> all() { return messagesWith(""); }

private:
    std::shared_ptr<corlith::testing::CapturingSink> mSink;
};

}  // namespace upgradetest
