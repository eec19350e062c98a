#pragma once

#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Core/NotificationHelper.h"

// An observer registry that keeps, beside each observer, a list of texts and a number (what
// the observer is interested in, as its owner defines it). The entries are keyed by the
// observer's identity and hold it weakly, so they never keep it alive. Safe from any thread.
template <typename Callback>
class StringAssociativeNotificationHelper : public NotificationHelper<Callback> {
public:
    struct Association {
        std::vector<std::string> texts;
        int value = 0;
    };

    // Registers the observer (once) and stores the texts and number for it, replacing
    // earlier ones.
    void addCallback(const std::shared_ptr<Callback>& callback, std::vector<std::string> texts, int value) {
        if (!callback) return;
        {
            std::lock_guard<std::mutex> lock(mAssociationMutex);
            for (auto it = mAssociations.begin(); it != mAssociations.end();) {
                it = it->first.expired() ? mAssociations.erase(it) : std::next(it);
            }
            mAssociations[callback] = Association{std::move(texts), value};
        }
        this->registerCallback(callback);
    }

    // What was stored for the observer; nothing once it is unregistered.
    std::optional<Association> associationOf(const std::shared_ptr<Callback>& callback) const {
        std::lock_guard<std::mutex> lock(mAssociationMutex);
        auto found = mAssociations.find(callback);
        if (found == mAssociations.end()) return std::nullopt;
        return found->second;
    }

protected:
    void removeCallback(const std::shared_ptr<Callback>& callback) override {
        std::lock_guard<std::mutex> lock(mAssociationMutex);
        mAssociations.erase(callback);
    }

private:
    mutable std::mutex mAssociationMutex;
    std::map<std::weak_ptr<Callback>, Association, std::owner_less<std::weak_ptr<Callback>>> mAssociations;
};
