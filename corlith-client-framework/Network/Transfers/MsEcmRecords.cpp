/*
 * Fills the drive records from constructor arguments and converts single values to text or to
 * kinds. The constructors copy what they are given and check nothing, so an odd value shows only
 * when a conversion meets it. The conversions of words, scopes and permissions report no error:
 * whatever they do not know becomes a default. The text of a shared-link request is built from the
 * same static helpers that convert its permission and scope.
 */
#include "Network/Transfers/MsEcmRecords.h"

#include "Core/LogMacros.h"
#include "Utilities/Base64.h"

MsEcmResourceInfo::MsEcmResourceInfo(Type type, const std::string& string1, const std::string& string2,
                                     const std::string& string3, const std::string& string4, const std::string& string5,
                                     const std::string& sharingUrl)
    : type(type),
      string1(string1),
      string2(string2),
      string3(string3),
      string4(string4),
      string5(string5),
      sharingUrl(sharingUrl) {}

std::string MsEcmResourceInfo::encodeShareId(const std::string& sharingUrl) {
    // The prefix is joined on after the encoding and is not encoded itself: the bytes "ab" give
    // "u!YWI".
    return "u!" + Base64::URLEncode(sharingUrl);
}

std::string MsEcmResourceInfo::getMsEcmEncodedShareId() const { return encodeShareId(sharingUrl); }

MsEcmResourceInfo::Type MsEcmResourceInfo::convertConvoLinkScopeToLinkType(model::ECMLinkScope scope) {
    // The enum names no values, so any byte can arrive here. As an unsigned number it needs no
    // test for negatives: 4 gives 1, 5 gives 0.
    const auto value = static_cast<uint8_t>(scope);
    return value >= 1 && value <= 4 ? 1 : 0;
}

// The parameters follow the order of the fields, skipping unsetString, which stays empty. Many
// neighbours share a type, so two swapped arguments would still compile.
MsEcmFileMetaData::MsEcmFileMetaData(const std::string& driveId, const std::string& itemId, const std::string& string1,
                                     const std::string& string2, const std::string& string3, const std::string& string4,
                                     int32_t number1, int64_t bigNumberA, const std::string& string5,
                                     int64_t bigNumberB, const std::string& listId, const std::string& listItemId,
                                     int32_t number2, int32_t number3, FileTransferUtils::MsEcmDriveType driveType)
    : driveId(driveId),
      itemId(itemId),
      string1(string1),
      string2(string2),
      string3(string3),
      string4(string4),
      number1(number1),
      bigNumberA(bigNumberA),
      string5(string5),
      bigNumberB(bigNumberB),
      listId(listId),
      listItemId(listItemId),
      number2(number2),
      number3(number3),
      driveType(driveType) {}

// Only the four ids are printed; the numbered fields and the drive type are left out.
std::string MsEcmFileMetaData::toString() const {
    return "driveId: " + driveId + ", itemId: " + itemId + ", listId: " + listId + ", listItemId: " + listItemId;
}

FileTransferUtils::MsEcmDriveType MsEcmFileMetaData::convertToMsEcmDriveType(const std::string& word) {
    if (word == "personal") return FileTransferUtils::MsEcmDriveType::Personal;
    if (word == "business") return FileTransferUtils::MsEcmDriveType::Business;
    if (word == "documentLibrary") return FileTransferUtils::MsEcmDriveType::DocumentLibrary;
    // An empty word ends here too, so a caller cannot tell it from an unknown one.
    return FileTransferUtils::MsEcmDriveType::None;
}

MsEcmCreateSharedLinkInfo::MsEcmCreateSharedLinkInfo(const std::string& driveId, const std::string& itemId,
                                                     Permission permission, Scope scope)
    : driveId(driveId), itemId(itemId), permission(permission), scope(scope) {}

// Has a side effect through scopeToString: printing a record with an unknown scope logs a warning.
std::string MsEcmCreateSharedLinkInfo::toString() const {
    return "driveId: " + driveId + ", itemId: " + itemId + ", Permission: " + permissionToString(permission) +
           ", Scope: " + scopeToString(scope);
}

std::string MsEcmCreateSharedLinkInfo::permissionToString(Permission permission) {
    // An unknown permission falls to the lesser right, so unlike an unknown scope it is not
    // logged.
    return permission == Permission::Write ? "edit" : "view";
}

std::string MsEcmCreateSharedLinkInfo::scopeToString(Scope scope) {
    if (scope == Scope::Organization) return "organization";
    // This test decides only about the log line, not the result: a scope of 5 is logged as 5 and
    // still gives "anonymous".
    if (scope != Scope::Anonymous) {
        CORLITH_LOG_WARN("Unknown shared-link scope " << static_cast<int32_t>(scope)
                                                      << " asks for a link anyone may open");
    }
    return "anonymous";
}

// The inherited toString does not print the link.
MsEcmCreateSharedLinkResult::MsEcmCreateSharedLinkResult(const std::string& driveId, const std::string& itemId,
                                                         Permission permission, Scope scope, const std::string& link)
    : MsEcmCreateSharedLinkInfo(driveId, itemId, permission, scope), link(link) {}

MsEcmSharingCapabilities::MsEcmSharingCapabilities(AnonOrgCap level1, AnonOrgCap level2, bool flag1, bool flag2)
    : level1(level1), level2(level2), flag1(flag1), flag2(flag2) {}

MsEcmSelfInfo::MsEcmSelfInfo(const std::string& string1, const std::string& string2, const std::string& string3,
                             FileTransferUtils::MsEcmDriveType driveType)
    : string1(string1), string2(string2), string3(string3), driveType(driveType) {}
