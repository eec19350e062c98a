/*
 * Gives log and threading tests two helpers built on a mutex and a condition variable.
 * CapturingSink stores what the logger hands it and wakes waiters, so a test can wait for a
 * message written on another thread. Gate holds threads until some other thread opens it. Their
 * waits are limited in time and return false when the limit passes.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "Core/ILogger.h"

namespace corlith {
namespace testing {

// A sink that keeps what it is given, for tests that look at log output.
class CapturingSink : public ILogger {
public:
    void logMessage(const std::string& line, const LogComponents& components) override {
        std::lock_guard<std::mutex> lock(mMutex);
        // Line and components are added under one lock, so the same index in both lists belongs to
        // the same message.
        mLines.push_back(line);
        mRecords.push_back(components);
        mChanged.notify_all();
    }
    void clear() override {
        std::lock_guard<std::mutex> lock(mMutex);
        // Only counts the call: captured lines and records stay, so tests can still inspect them.
        ++mClears;
    }
    void finalize() override {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mFinalizes;
    }
    void flush() override {
        std::lock_guard<std::mutex> lock(mMutex);
        ++mFlushes;
        mChanged.notify_all();
    }
    void getLoggerInfo(std::string& info) override { info = mInfo; }

    std::vector<std::string> lines() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLines;
    }
    std::vector<LogComponents> records() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mRecords;
    }
    // The messages that contain `marker`, in order.
    std::vector<std::string> messagesWith(const std::string& marker) const {
        std::lock_guard<std::mutex> lock(mMutex);
        std::vector<std::string> found;
        for (const auto& record : mRecords) {
            if (record.message.find(marker) != std::string::npos) found.push_back(record.message);
        }
        return found;
    }
    int flushes() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mFlushes;
    }
    int finalizes() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mFinalizes;
    }
    int clears() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mClears;
    }
    // Waits (generously) until a message containing `marker` arrived.
    bool waitFor(const std::string& marker, std::chrono::seconds limit = std::chrono::seconds(20)) {
        std::unique_lock<std::mutex> lock(mMutex);
        // Looks through all records from the first, so a message that arrived before the call is
        // found at once. The match is on the message itself, not on the formatted line.
        return mChanged.wait_for(lock, limit, [&] {
            for (const auto& record : mRecords) {
                if (record.message.find(marker) != std::string::npos) return true;
            }
            return false;
        });
    }

    std::string mInfo;

private:
    // Mutable so that the const readers can lock it.
    mutable std::mutex mMutex;
    std::condition_variable mChanged;
    std::vector<std::string> mLines;
    std::vector<LogComponents> mRecords;
    int mFlushes = 0;
    int mFinalizes = 0;
    int mClears = 0;
};

// A one-shot gate: tasks wait on it until the test opens it.
class Gate {
public:
    void open() {
        std::lock_guard<std::mutex> lock(mMutex);
        // Nothing sets this back to false, so a wait that starts after the opening returns true at
        // once.
        mOpen = true;
        mChanged.notify_all();
    }
    bool wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
        std::unique_lock<std::mutex> lock(mMutex);
        return mChanged.wait_for(lock, limit, [&] { return mOpen; });
    }

private:
    std::mutex mMutex;
    std::condition_variable mChanged;
    bool mOpen = false;
};

}  // namespace testing
}  // namespace corlith
