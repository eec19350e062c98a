#pragma once

// Records of content kept in a Microsoft drive (OneDrive or SharePoint): a resource to share,
// a file's metadata, a shared-link request and its result, what sharing the drive allows, and
// the signed-in user at the drive. Plain copyable values without locking; their functions keep
// no state and may be called from any thread. Strings are empty unless a constructor sets
// them. Fields named stringN, numberN or bigNumberN carry values whose meaning belongs to the
// caller; the records only keep them in place.

#include <cstdint>
#include <string>

#include "Network/Telemetry/FileTransferUtils.h"

namespace model {

// A conversation's link scope. Only 0 to 7 have a meaning for link types; see
// MsEcmResourceInfo::convertConvoLinkScopeToLinkType.
enum class ECMLinkScope : uint8_t {};

}  // namespace model

struct MsEcmResourceInfo {
    // A resource kind; the link-scope conversion gives 0 or 1.
    using Type = int32_t;

    MsEcmResourceInfo(Type type, const std::string& string1, const std::string& string2, const std::string& string3,
                      const std::string& string4, const std::string& string5, const std::string& sharingUrl);

    // "u!" and the base64url text of sharingUrl's bytes, without "=" padding: the form the
    // drive's shares API takes a sharing URL in. An empty URL gives "u!".
    std::string getMsEcmEncodedShareId() const;
    // The same for any sharing URL.
    static std::string encodeShareId(const std::string& sharingUrl);
    // 1 for the scopes 1 to 4; 0 for 0, for 5 to 7 and for every value above 7.
    static Type convertConvoLinkScopeToLinkType(model::ECMLinkScope scope);

    Type type = 0;
    std::string string1;
    std::string string2;
    std::string string3;
    std::string string4;
    std::string string5;
    std::string sharingUrl;
};

struct MsEcmFileMetaData {
    MsEcmFileMetaData(const std::string& driveId, const std::string& itemId, const std::string& string1,
                      const std::string& string2, const std::string& string3, const std::string& string4,
                      int32_t number1, int64_t bigNumberA, const std::string& string5, int64_t bigNumberB,
                      const std::string& listId, const std::string& listItemId, int32_t number2, int32_t number3,
                      FileTransferUtils::MsEcmDriveType driveType);

    // "driveId: <driveId>, itemId: <itemId>, listId: <listId>, listItemId: <listItemId>".
    std::string toString() const;
    // "personal", "business" and "documentLibrary", compared whole and with letter case;
    // anything else is MsEcmDriveType::None.
    static FileTransferUtils::MsEcmDriveType convertToMsEcmDriveType(const std::string& word);

    std::string driveId;
    std::string itemId;
    // No constructor sets it.
    std::string unsetString;
    std::string string1;
    std::string string2;
    std::string string3;
    std::string string4;
    int32_t number1 = 0;
    int64_t bigNumberA = 0;
    std::string string5;
    int64_t bigNumberB = 0;
    std::string listId;
    std::string listItemId;
    int32_t number2 = 0;
    int32_t number3 = 0;
    FileTransferUtils::MsEcmDriveType driveType = FileTransferUtils::MsEcmDriveType::None;
};

struct MsEcmCreateSharedLinkInfo {
    // Anything but Write counts as read.
    enum class Permission : int32_t {
        Read = 0,
        Write = 1,
    };
    // Anything but Organization counts as anyone holding the link.
    enum class Scope : int32_t {
        Anonymous = 0,
        Organization = 1,
    };

    MsEcmCreateSharedLinkInfo(const std::string& driveId, const std::string& itemId, Permission permission,
                              Scope scope);

    // "driveId: <driveId>, itemId: <itemId>, Permission: <word>, Scope: <word>".
    std::string toString() const;
    // "edit" for Write, "view" for anything else.
    static std::string permissionToString(Permission permission);
    // "organization" for Organization, "anonymous" for anything else: an unknown scope asks
    // for the widest link, so it is logged at Warn.
    static std::string scopeToString(Scope scope);

    std::string driveId;
    std::string itemId;
    Permission permission;
    Scope scope;
};

struct MsEcmCreateSharedLinkResult : MsEcmCreateSharedLinkInfo {
    MsEcmCreateSharedLinkResult(const std::string& driveId, const std::string& itemId, Permission permission,
                                Scope scope, const std::string& link);

    std::string link;
};

struct MsEcmSharingCapabilities {
    using AnonOrgCap = int32_t;

    MsEcmSharingCapabilities(AnonOrgCap level1, AnonOrgCap level2, bool flag1, bool flag2 = false);

    AnonOrgCap level1;
    AnonOrgCap level2;
    bool flag1;
    bool flag2;
};

struct MsEcmSelfInfo {
    MsEcmSelfInfo(const std::string& string1, const std::string& string2, const std::string& string3,
                  FileTransferUtils::MsEcmDriveType driveType);

    std::string string1;
    std::string string2;
    std::string string3;
    FileTransferUtils::MsEcmDriveType driveType;
};
