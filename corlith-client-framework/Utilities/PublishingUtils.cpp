/*
 * Answers publishing queries with fixed values: links, names, partner ids and records are absent,
 * and a stub installation is denied. Only isCustomPublished looks anything up, through MacOSUtils,
 * so it can be true while the name stays absent.
 */
#include "Utilities/PublishingUtils.h"

#include "Utilities/MacOSUtils.h"

std::optional<std::string> PublishingUtils::PublishingHelper::getAboutDialogLink(AboutDialogLinkType) {
    return std::nullopt;
}

bool PublishingUtils::PublishingHelper::isCustomPublished() { return MacOSUtils::isAppPublishing(); }

std::optional<std::string> PublishingUtils::PublishingHelper::getCustomPublishingName() { return std::nullopt; }

std::optional<PublishingUtils::PublishingInfo> PublishingUtils::getPublishingInfo(const std::string&) {
    return std::nullopt;
}

std::optional<std::string> PublishingUtils::getPartnerOrgId() { return std::nullopt; }

bool PublishingUtils::isStubInstallation() { return false; }
