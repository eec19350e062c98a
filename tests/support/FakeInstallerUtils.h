/*
 * Setters store canned answers under one mutex, and the matching overrides hand back copies of
 * them, while queries that take an argument mostly also append it to a record the test can read
 * later. Finding installed applications is the exception: it asks the real platform workspace, so
 * its result depends on the machine running the test, and only the exclusion step comes from the
 * test's folders. Methods that build on another locking method, or that run the test's own
 * function, do so without holding the mutex.
 */
#pragma once

// A stand-in for the front end's installer utilities: answers set by the test, and a record
// of what was asked. Its launch query follows the front end's rule ("halvo://meet?" and the
// text's own query; nothing for an empty text) unless the test sets an answer of its own.
// Safe to call from several threads at once.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/system/Workspace.h"
#include "products/web-installer/Engine/IInstallerUtils.h"

namespace testsupport {

class FakeInstallerUtils : public webinstaller::IInstallerUtils {
public:
    // Applications below these folders count as excluded (Trash, upgrade folders).
    void setExcludedFolders(std::vector<std::string> folders) {
        // Replaces the whole list rather than adding to it. Folders are given without a trailing
        // slash, because the check appends one.
        std::lock_guard<std::mutex> lock(mMutex);
        mExcludedFolders = std::move(folders);
    }
    void setDownloadDestination(std::optional<std::string> path) {
        std::lock_guard<std::mutex> lock(mMutex);
        mDownloadDestination = std::move(path);
    }
    void setAppDestination(std::optional<std::string> path) {
        std::lock_guard<std::mutex> lock(mMutex);
        mAppDestination = std::move(path);
    }
    // An empty function brings back the built-in rule.
    void setLaunchQueryAnswer(std::function<std::optional<std::string>(const std::string&)> answer) {
        std::lock_guard<std::mutex> lock(mMutex);
        mLaunchQueryAnswer = std::move(answer);
    }
    void setInstalledClientVersion(std::optional<std::string> version) {
        std::lock_guard<std::mutex> lock(mMutex);
        mInstalledClientVersion = std::move(version);
    }
    void setInstalledClientArchitecture(std::optional<std::string> architecture) {
        std::lock_guard<std::mutex> lock(mMutex);
        mInstalledClientArchitecture = std::move(architecture);
    }

    bool isExcludedInstallDirectory(const std::string& applicationPath) override {
        std::lock_guard<std::mutex> lock(mMutex);
        // Recorded before the verdict, so installedApplicationPath also leaves an entry here for
        // each candidate it tries, up to and including the one it accepts.
        mExcludedQueries.push_back(applicationPath);
        for (const auto& folder : mExcludedFolders) {
            // The added slash makes this match whole folder names: "/Trash" excludes
            // "/Trash/A.app" but neither "/Trash2/A.app" nor "/Trash" itself. A path shorter than
            // the prefix simply compares unequal.
            if (applicationPath.compare(0, folder.size() + 1, folder + "/") == 0) return true;
        }
        return false;
    }
    // The first copy the workspace finds outside the excluded folders.
    std::optional<std::string> installedApplicationPath(const std::string& bundleIdentifier) override {
        std::vector<std::string> applications;
        // A result that tests true means the search failed, which callers see as the same nullopt
        // as "no copy found"; canSearchApplications tells the two apart.
        if (platform::Workspace().applicationsForBundleIdentifier(bundleIdentifier, applications)) return std::nullopt;
        for (const std::string& application : applications) {
            // This call takes mMutex itself, and the mutex is not recursive, so holding it around
            // the loop would deadlock.
            if (!isExcludedInstallDirectory(application)) return application;
        }
        return std::nullopt;
    }
    // True when the search itself succeeds, even if it found no application.
    bool canSearchApplications(const std::string& bundleIdentifier) override {
        std::vector<std::string> applications;
        return !platform::Workspace().applicationsForBundleIdentifier(bundleIdentifier, applications);
    }
    std::optional<std::string> downloadDestinationPath() override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mDownloadDestination;
    }
    std::optional<std::string> appDestinationPath() override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mAppDestination;
    }
    std::optional<std::string> launchQuery(const std::string& text) override {
        std::function<std::optional<std::string>(const std::string&)> answer;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            mLaunchQueries.push_back(text);
            // Copied out so that it runs after the lock is released and may call back into this
            // object.
            answer = mLaunchQueryAnswer;
        }
        // The test's function also receives empty texts, and a nullopt from it is final, with no
        // fallback to the rule below.
        if (answer) return answer(text);
        if (text.empty()) return std::nullopt;
        const size_t question = text.find('?');
        return "halvo://meet?" + (question == std::string::npos ? std::string() : text.substr(question + 1));
    }
    std::vector<std::string> workspaceLaunchConfigurationArguments(const std::string& text) override {
        // Going through launchQuery means this call is recorded among the launch queries too and
        // obeys the test's own answer.
        auto url = launchQuery(text);
        return url ? std::vector<std::string>{*url} : std::vector<std::string>{};
    }
    void deleteInstallerDMG() override {
        std::lock_guard<std::mutex> lock(mMutex);
        // Only counted; no file is touched.
        ++mDeleteInstallerDMGCalls;
    }
    std::optional<std::string> getAlreadyInstalledClientVersion(const std::string& bundleIdentifier) override {
        std::lock_guard<std::mutex> lock(mMutex);
        mVersionQueries.push_back(bundleIdentifier);
        // The same answer for every identifier; the argument is only recorded.
        return mInstalledClientVersion;
    }
    std::optional<std::string> getAlreadyInstalledClientArchitecture() override {
        std::lock_guard<std::mutex> lock(mMutex);
        return mInstalledClientArchitecture;
    }

    std::vector<std::string> excludedQueries() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mExcludedQueries;
    }
    std::vector<std::string> launchQueries() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mLaunchQueries;
    }
    std::vector<std::string> versionQueries() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mVersionQueries;
    }
    int deleteInstallerDMGCalls() const {
        std::lock_guard<std::mutex> lock(mMutex);
        return mDeleteInstallerDMGCalls;
    }

private:
    // Mutable so that the const record getters can lock it.
    mutable std::mutex mMutex;
    std::vector<std::string> mExcludedFolders;
    std::optional<std::string> mDownloadDestination;
    std::optional<std::string> mAppDestination;
    std::function<std::optional<std::string>(const std::string&)> mLaunchQueryAnswer;
    std::optional<std::string> mInstalledClientVersion;
    std::optional<std::string> mInstalledClientArchitecture;
    // The records keep call order and duplicates, and nothing clears them during the object's
    // life.
    std::vector<std::string> mExcludedQueries;
    std::vector<std::string> mLaunchQueries;
    std::vector<std::string> mVersionQueries;
    int mDeleteInstallerDMGCalls = 0;
};

}  // namespace testsupport
