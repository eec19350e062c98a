#pragma once

// Records what the root logger is given while the object lives. The sink's registration
// goes through the logger's queue, so the constructor waits for it (records before it would
// be dropped); the destructor unregisters the sink and waits for that too.

#include <memory>
#include <string>
#include <vector>

#include "Core/RootLoggerWrapper.h"
#include "tests/corlith-client-framework/Core/CapturingSink.h"

namespace testsupport {

class LogCapture {
public:
    LogCapture() : mSink(std::make_shared<corlith::testing::CapturingSink>()) {
        corlith::RootLoggerWrapper::registerLogger(mSink);
        corlith::RootLoggerWrapper::flush();
    }
    ~LogCapture() {
        corlith::RootLoggerWrapper::unregisterLogger(mSink);
        corlith::RootLoggerWrapper::flush();
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The messages that contain `marker`, in order, once everything logged before the call
    // has reached the sink.
    std::vector<std::string> messagesWith(const std::string& marker) {
        corlith::RootLoggerWrapper::flush();
        return mSink->messagesWith(marker);
    }
    std::vector<std::string> all() { return messagesWith(""); }
    // The formatted lines, likewise.
    std::vector<std::string> lines() {
        corlith::RootLoggerWrapper::flush();
        return mSink->lines();
    }
    // The records with all their fields, likewise.
    std::vector<corlith::LogComponents> records() {
        corlith::RootLoggerWrapper::flush();
        return mSink->records();
    }
    // The sink itself, for waiting on it.
    corlith::testing::CapturingSink& sink() { return *mSink; }

private:
    std::shared_ptr<corlith::testing::CapturingSink> mSink;
};

}  // namespace testsupport
