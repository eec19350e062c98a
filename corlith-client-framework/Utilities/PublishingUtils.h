#pragma once

#include <optional>
#include <string>

// Custom publishing of the client (a partner's own name and links). This system is never
// custom-published beyond the "AppPublishing" switch of its information list.
class PublishingUtils {
public:
    // The links an about dialog may show.
    enum class AboutDialogLinkType {
        Support,           // where users get help
        PrivacyStatement,  // the publisher's privacy statement
        TermsOfService,    // the publisher's terms
    };

    // A partner's publishing details.
    struct PublishingInfo {
        std::string name;
        std::string partnerOrgId;
    };

    // Answers about the running client's publishing; callable from any thread.
    class IPublishingHelper {
    public:
        virtual ~IPublishingHelper() = default;
        virtual std::optional<std::string> getAboutDialogLink(AboutDialogLinkType type) = 0;
        virtual bool isCustomPublished() = 0;
        virtual std::optional<std::string> getCustomPublishingName() = 0;
    };

    class PublishingHelper : public IPublishingHelper {
    public:
        // Never a link.
        std::optional<std::string> getAboutDialogLink(AboutDialogLinkType type) override;
        // MacOSUtils::isAppPublishing().
        bool isCustomPublished() override;
        // Never a name.
        std::optional<std::string> getCustomPublishingName() override;
    };

    PublishingUtils() = delete;

    // Never a record.
    static std::optional<PublishingInfo> getPublishingInfo(const std::string& source);
    // Never an organisation, so upgrade requests name no partner.
    static std::optional<std::string> getPartnerOrgId();
    static bool isStubInstallation();
};
