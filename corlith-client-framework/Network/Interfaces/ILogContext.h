#pragma once

#include <string>

// Holds the text an object adds to each of its log lines, so related services can be told
// apart in one log.
class ILogContext {
public:
    explicit ILogContext(std::string logContext = std::string()) : mLogContext(std::move(logContext)) {}
    virtual ~ILogContext() = default;

    virtual std::string getLogContext() const { return mLogContext; }

protected:
    const std::string mLogContext;
};
