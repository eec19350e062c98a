#pragma once

// Listings that fail as a failing disk makes them fail, for the life of an object.

#include <utility>

#include "platform/system/FolderListing.h"

namespace testing_support {

class ScopedFolderReadFailure {
public:
    explicit ScopedFolderReadFailure(platform::FolderReadFailure failure) {
        platform::setFolderReadFailureForTesting(std::move(failure));
    }
    ~ScopedFolderReadFailure() { platform::setFolderReadFailureForTesting(std::nullopt); }
    ScopedFolderReadFailure(const ScopedFolderReadFailure&) = delete;
    ScopedFolderReadFailure& operator=(const ScopedFolderReadFailure&) = delete;
};

}  // namespace testing_support
