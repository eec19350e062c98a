#pragma once

// Provider-neutral records of content kept in an outside content store (the Microsoft drives,
// Google or Box): they carry the provider beside the Microsoft fields and those of the other
// providers. Plain copyable values without locking; their functions keep no state and may be
// called from any thread. Strings are empty unless a constructor sets them; fields named
// stringN, numberN or the like carry values whose meaning belongs to the caller.

#include <cstdint>
#include <string>

#include "Core/Guid.h"
#include "Network/Telemetry/FileTransferUtils.h"
#include "Network/Transfers/MsEcmRecords.h"

// Which store holds an item. The numbers are part of stored records; they never change.
enum class ECMProviderType : int32_t {
    // OneDrive or SharePoint: items addressed by driveId and itemId.
    Microsoft = 0,
    // Items addressed by fileId.
    Google = 1,
    // Items addressed by fileId.
    Box = 2,
    // No provider: the records' default.
    None = 3,
};

struct EcmResourceInfo {
    // A resource kind; the link-scope conversion gives 0 or 1.
    using Type = int32_t;
    enum class Permission : int32_t {
        Read = 0,
        Write = 1,
    };

    EcmResourceInfo(ECMProviderType provider, const std::string& string1);
    // The first six strings in the order of MsEcmResourceInfo's; string1 stays empty.
    EcmResourceInfo(ECMProviderType provider, Type type, const std::string& string2, const std::string& string3,
                    const std::string& string4, const std::string& string5, const std::string& string6,
                    const std::string& sharingUrl, const std::string& string8);
    EcmResourceInfo(ECMProviderType provider, const std::string& string1, const std::string& string6);
    EcmResourceInfo(ECMProviderType provider, const std::string& string2, const std::string& string3,
                    int32_t trailingNumber, Permission permission, bool trailingFlag);

    // "u!" and the base64url text of sharingUrl's bytes, without "=" padding; "u!" alone when
    // there is no sharing URL.
    std::string getEcmEncodedShareId() const;
    // As MsEcmResourceInfo::convertConvoLinkScopeToLinkType.
    static Type convertConvoLinkScopeToLinkType(model::ECMLinkScope scope);
    // "read", "write"; "unknown" for any other value.
    static std::string permissionToString(Permission permission);

    // No constructor sets these five.
    corlith::guid guid1;
    corlith::guid guid2;
    std::string leadingString;
    bool leadingFlag = false;
    int32_t leadingNumber = 20;

    ECMProviderType provider;
    Type type = 0;
    std::string string1;
    std::string string2;
    std::string string3;
    std::string string4;
    std::string string5;
    std::string string6;
    std::string sharingUrl;
    std::string string8;
    int32_t trailingNumber = 0;
    bool trailingFlag = false;
    Permission permission = Permission::Read;
};

struct UserCapabilities {
    UserCapabilities() = default;
    UserCapabilities(bool capability1, bool capability2) : capability1(capability1), capability2(capability2) {}

    bool capability1 = false;
    bool capability2 = false;
};

struct EcmFileMetaData {
    EcmFileMetaData() = default;
    // A Microsoft item, from the values of MsEcmFileMetaData's constructor.
    EcmFileMetaData(ECMProviderType provider, const std::string& driveId, const std::string& itemId,
                    const std::string& msString1, const std::string& msString2, const std::string& msString3,
                    const std::string& commonString1, int32_t commonNumber1, int64_t commonBigNumberA,
                    const std::string& commonString2, int64_t commonBigNumberB, const std::string& listId,
                    const std::string& listItemId, int32_t commonNumber2, int32_t commonNumber3,
                    FileTransferUtils::MsEcmDriveType driveType);
    // An item of another provider. The strings are taken in the order fileId, genericString4,
    // genericString2, genericString3, genericString5, genericString6, genericString7,
    // commonString1.
    EcmFileMetaData(ECMProviderType provider, const UserCapabilities& capabilities, const std::string& fileId,
                    const std::string& genericString4, const std::string& genericString2,
                    const std::string& genericString3, const std::string& genericString5,
                    const std::string& genericString6, const std::string& genericString7,
                    const std::string& commonString1, int32_t commonNumber1, int64_t commonBigNumberA,
                    const std::string& commonString2, const std::string& genericString8, int64_t commonBigNumberB,
                    int32_t commonNumber2, int32_t commonNumber3);

    // The Microsoft form of MsEcmFileMetaData::toString for the Microsoft provider,
    // "fileId: <fileId>" for Google and Box, empty otherwise.
    std::string toString() const;
    // As MsEcmFileMetaData::convertToMsEcmDriveType.
    static FileTransferUtils::MsEcmDriveType convertToMsEcmDriveType(const std::string& word);

    ECMProviderType provider = ECMProviderType::None;
    UserCapabilities capabilities;
    std::string fileId;
    std::string genericString2;
    std::string genericString3;
    std::string genericString4;
    std::string genericString5;
    std::string genericString6;
    std::string genericString7;
    std::string commonString1;
    int32_t commonNumber1 = 0;
    // Unknown until set: the only numbers besides provider and drive type not defaulting to 0.
    int64_t commonBigNumberA = -1;
    std::string commonString2;
    std::string genericString8;
    int64_t commonBigNumberB = -1;
    int32_t commonNumber2 = 0;
    int32_t commonNumber3 = 0;
    std::string driveId;
    std::string itemId;
    std::string msString1;
    std::string msString2;
    std::string msString3;
    std::string listId;
    std::string listItemId;
    bool flag = false;
    FileTransferUtils::MsEcmDriveType driveType = FileTransferUtils::MsEcmDriveType::None;
};

struct EcmCreateSharedLinkInfo {
    enum class Permission : int32_t {
        Read = 0,
        Write = 1,
        // What a word no provider uses parses to.
        Unknown = 2,
    };
    enum class Scope : int32_t {
        Anyone = 0,
        Organization = 1,
        Collaborators = 2,
        // What a word no provider uses parses to.
        Unknown = 3,
    };

    EcmCreateSharedLinkInfo() = default;
    // An item addressed by fileId (Google, Box).
    EcmCreateSharedLinkInfo(ECMProviderType provider, const std::string& fileId, Permission permission, Scope scope,
                            const std::string& extraString);
    // An item addressed by drive and item (Microsoft).
    EcmCreateSharedLinkInfo(ECMProviderType provider, const std::string& driveId, const std::string& itemId,
                            Permission permission, Scope scope);

    // "fileId: <fileId>" for Google and Box, "driveId: <driveId>, itemId: <itemId>" for
    // Microsoft, nothing for another provider; then always ", Permission: <word>, Scope: <word>"
    // in the provider's words.
    std::string toString() const;
    // The provider's word: Microsoft (and any provider but Google and Box) "view", "edit";
    // Google "reader", "writer"; Box "view", "edit"; "unknown" for any other permission.
    static std::string permissionToString(Permission permission, ECMProviderType provider);
    // Microsoft (and any provider but Google and Box) "anonymous", "organization",
    // "collaborators"; Google "anyone", "domain", "collaborators"; Box "open", "company",
    // "collaborators"; "unknown" for any other scope.
    static std::string scopeToString(Scope scope, ECMProviderType provider);

    std::string fileId;
    ECMProviderType provider = ECMProviderType::None;
    Permission permission = Permission::Read;
    Scope scope = Scope::Organization;
    // Set only by the file-id constructor.
    std::string extraString;
    std::string driveId;
    std::string itemId;
};

struct EcmCreateSharedLinkResult : EcmCreateSharedLinkInfo {
    EcmCreateSharedLinkResult() = default;
    EcmCreateSharedLinkResult(ECMProviderType provider, const std::string& driveId, const std::string& itemId,
                              const std::string& link, Permission permission, Scope scope);
    EcmCreateSharedLinkResult(ECMProviderType provider, const std::string& fileId, const std::string& link,
                              Permission permission, Scope scope);
    EcmCreateSharedLinkResult(ECMProviderType provider, const std::string& fileId, Permission permission, Scope scope);

    // Any provider's word, compared whole and with letter case: "view" and "reader" are Read,
    // "edit" and "writer" Write, anything else Unknown.
    static Permission ToPermission(const std::string& word);
    // "anyone", "open" and "anonymous" are Anyone; "domain", "company" and "organization"
    // Organization; "collaborators" Collaborators; anything else Unknown.
    static Scope ToScope(const std::string& word);

    std::string link;
};

struct EcmSharingCapabilities {
    using AnonOrgCap = int32_t;

    EcmSharingCapabilities() = default;
    EcmSharingCapabilities(AnonOrgCap level1, AnonOrgCap level2, bool flag1, bool flag2)
        : level1(level1), level2(level2), flag1(flag1), flag2(flag2) {}

    AnonOrgCap level1 = 1;
    AnonOrgCap level2 = 1;
    bool flag1 = true;
    bool flag2 = false;
};

struct EcmSelfInfo {
    EcmSelfInfo(ECMProviderType provider, const std::string& string1, const std::string& string2);
    EcmSelfInfo(ECMProviderType provider, const std::string& string1, const std::string& string2,
                const std::string& string3, FileTransferUtils::MsEcmDriveType driveType);

    // "personal", "business", "documentLibrary"; empty for any other value.
    static std::string msEcmDriveTypeToString(FileTransferUtils::MsEcmDriveType driveType);

    ECMProviderType provider;
    std::string string1;
    std::string string2;
    std::string string3;
    FileTransferUtils::MsEcmDriveType driveType = FileTransferUtils::MsEcmDriveType::None;
};

struct EcmDriveInfo {
    EcmDriveInfo(const std::string& string1, const std::string& string2, const std::string& string3)
        : string1(string1), string2(string2), string3(string3) {}

    std::string string1;
    std::string string2;
    std::string string3;
};
