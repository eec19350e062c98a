/*
 * Builds the provider-neutral content store records and turns their enumerators into words and
 * back. Constructors copy their arguments into the fields and leave the others at the defaults
 * from the class definition; none checks that the provider matches the fields given. The text
 * functions choose their fields by the provider stored in the record, and shared-link words come
 * from one table per provider, read through wordsOf. Encoding a share id, mapping a link scope and
 * parsing a drive type word are handed to the Microsoft records, so both families give the same
 * answers.
 */
#include "Network/Transfers/EcmRecords.h"

namespace {

// A provider's words for shared-link permissions and scopes; the Microsoft words serve every
// provider but Google and Box.
struct ProviderWords {
    // The tables below fill these fields by position, and all four have the same type, so
    // reordering them would compile and silently swap words.
    const char* read;
    const char* write;
    const char* anyone;
    const char* organization;
};

// The tables are function-local statics, so the returned reference stays valid after the call.
const ProviderWords& wordsOf(ECMProviderType provider) {
    static const ProviderWords kMicrosoft{"view", "edit", "anonymous", "organization"};
    static const ProviderWords kGoogle{"reader", "writer", "anyone", "domain"};
    // Box shares Microsoft's permission words but not its scope words, which is why it needs its
    // own table.
    static const ProviderWords kBox{"view", "edit", "open", "company"};
    switch (provider) {
        case ECMProviderType::Google: return kGoogle;
        case ECMProviderType::Box: return kBox;
        // None and out-of-range values land here too, so callers get a usable table for any
        // provider value.
        default: return kMicrosoft;
    }
}

}  // namespace

// The provider has no default in the class, so each constructor has to set it; here type stays 0
// and permission stays Read.
EcmResourceInfo::EcmResourceInfo(ECMProviderType provider, const std::string& string1)
    : provider(provider), string1(string1) {}

// The only constructor that sets sharingUrl. Seven strings stand side by side, so swapped
// arguments compile without a complaint.
EcmResourceInfo::EcmResourceInfo(ECMProviderType provider, Type type, const std::string& string2,
                                 const std::string& string3, const std::string& string4, const std::string& string5,
                                 const std::string& string6, const std::string& sharingUrl, const std::string& string8)
    : provider(provider),
      type(type),
      string2(string2),
      string3(string3),
      string4(string4),
      string5(string5),
      string6(string6),
      sharingUrl(sharingUrl),
      string8(string8) {}

// The second string goes to string6, not string2; adding it to a two-argument call changes no
// other field.
EcmResourceInfo::EcmResourceInfo(ECMProviderType provider, const std::string& string1, const std::string& string6)
    : provider(provider), string1(string1), string6(string6) {}

EcmResourceInfo::EcmResourceInfo(ECMProviderType provider, const std::string& string2, const std::string& string3,
                                 int32_t trailingNumber, Permission permission, bool trailingFlag)
    : provider(provider),
      string2(string2),
      string3(string3),
      trailingNumber(trailingNumber),
      trailingFlag(trailingFlag),
      permission(permission) {}

// Depends on sharingUrl alone, so a record built by another constructor gives the bare prefix
// until that field is assigned.
std::string EcmResourceInfo::getEcmEncodedShareId() const { return MsEcmResourceInfo::encodeShareId(sharingUrl); }

EcmResourceInfo::Type EcmResourceInfo::convertConvoLinkScopeToLinkType(model::ECMLinkScope scope) {
    return MsEcmResourceInfo::convertConvoLinkScopeToLinkType(scope);
}

std::string EcmResourceInfo::permissionToString(Permission permission) {
    switch (permission) {
        case Permission::Read: return "read";
        case Permission::Write: return "write";
    }
    // Reached only by a number cast to Permission that matches no enumerator; without this return
    // the function would end without a value.
    return "unknown";
}

EcmFileMetaData::EcmFileMetaData(ECMProviderType provider, const std::string& driveId, const std::string& itemId,
                                 const std::string& msString1, const std::string& msString2,
                                 const std::string& msString3, const std::string& commonString1, int32_t commonNumber1,
                                 int64_t commonBigNumberA, const std::string& commonString2, int64_t commonBigNumberB,
                                 const std::string& listId, const std::string& listItemId, int32_t commonNumber2,
                                 int32_t commonNumber3, FileTransferUtils::MsEcmDriveType driveType)
    : provider(provider),
      commonString1(commonString1),
      commonNumber1(commonNumber1),
      commonBigNumberA(commonBigNumberA),
      commonString2(commonString2),
      commonBigNumberB(commonBigNumberB),
      commonNumber2(commonNumber2),
      commonNumber3(commonNumber3),
      driveId(driveId),
      itemId(itemId),
      msString1(msString1),
      msString2(msString2),
      msString3(msString3),
      listId(listId),
      listItemId(listItemId),
      driveType(driveType) {}

// The parameters do not follow the numbering of the fields: genericString4 comes before
// genericString2, and genericString8 only after commonString2. Each initializer pairs by name, so
// check callers by position when changing the order.
EcmFileMetaData::EcmFileMetaData(ECMProviderType provider, const UserCapabilities& capabilities,
                                 const std::string& fileId, const std::string& genericString4,
                                 const std::string& genericString2, const std::string& genericString3,
                                 const std::string& genericString5, const std::string& genericString6,
                                 const std::string& genericString7, const std::string& commonString1,
                                 int32_t commonNumber1, int64_t commonBigNumberA, const std::string& commonString2,
                                 const std::string& genericString8, int64_t commonBigNumberB, int32_t commonNumber2,
                                 int32_t commonNumber3)
    : provider(provider),
      capabilities(capabilities),
      fileId(fileId),
      genericString2(genericString2),
      genericString3(genericString3),
      genericString4(genericString4),
      genericString5(genericString5),
      genericString6(genericString6),
      genericString7(genericString7),
      commonString1(commonString1),
      commonNumber1(commonNumber1),
      commonBigNumberA(commonBigNumberA),
      commonString2(commonString2),
      genericString8(genericString8),
      commonBigNumberB(commonBigNumberB),
      commonNumber2(commonNumber2),
      commonNumber3(commonNumber3) {}

// Labels stay even when their values are empty: with driveId "d1", itemId "i1" and no list, the
// text is "driveId: d1, itemId: i1, listId: , listItemId: ". A record built with drive fields but
// marked Google prints only its empty fileId.
std::string EcmFileMetaData::toString() const {
    switch (provider) {
        case ECMProviderType::Microsoft:
            return "driveId: " + driveId + ", itemId: " + itemId + ", listId: " + listId +
                   ", listItemId: " + listItemId;
        case ECMProviderType::Google:
        case ECMProviderType::Box: return "fileId: " + fileId;
        default: return std::string();
    }
}

FileTransferUtils::MsEcmDriveType EcmFileMetaData::convertToMsEcmDriveType(const std::string& word) {
    return MsEcmFileMetaData::convertToMsEcmDriveType(word);
}

// This constructor and the next both take five arguments; the third decides, a Permission here and
// a string there. Scoped enumerations do not convert to strings, so the two cannot be confused.
EcmCreateSharedLinkInfo::EcmCreateSharedLinkInfo(ECMProviderType provider, const std::string& fileId,
                                                 Permission permission, Scope scope, const std::string& extraString)
    : fileId(fileId), provider(provider), permission(permission), scope(scope), extraString(extraString) {}

EcmCreateSharedLinkInfo::EcmCreateSharedLinkInfo(ECMProviderType provider, const std::string& driveId,
                                                 const std::string& itemId, Permission permission, Scope scope)
    : provider(provider), permission(permission), scope(scope), driveId(driveId), itemId(itemId) {}

std::string EcmCreateSharedLinkInfo::toString() const {
    std::string text;
    switch (provider) {
        case ECMProviderType::Google:
        case ECMProviderType::Box: text = "fileId: " + fileId; break;
        case ECMProviderType::Microsoft: text = "driveId: " + driveId + ", itemId: " + itemId; break;
        default: break;
    }
    // The separator is added even when text is empty, so a default-constructed record gives ",
    // Permission: view, Scope: organization": provider None uses the Microsoft words, with Read
    // and Organization as defaults.
    return text + ", Permission: " + permissionToString(permission, provider) +
           ", Scope: " + scopeToString(scope, provider);
}

std::string EcmCreateSharedLinkInfo::permissionToString(Permission permission, ECMProviderType provider) {
    switch (permission) {
        case Permission::Read: return wordsOf(provider).read;
        case Permission::Write: return wordsOf(provider).write;
        default: return "unknown";
    }
}

std::string EcmCreateSharedLinkInfo::scopeToString(Scope scope, ECMProviderType provider) {
    switch (scope) {
        case Scope::Anyone: return wordsOf(provider).anyone;
        case Scope::Organization: return wordsOf(provider).organization;
        // This word is the same for all providers, so it is not in the tables.
        case Scope::Collaborators: return "collaborators";
        default: return "unknown";
    }
}

EcmCreateSharedLinkResult::EcmCreateSharedLinkResult(ECMProviderType provider, const std::string& driveId,
                                                     const std::string& itemId, const std::string& link,
                                                     Permission permission, Scope scope)
    : EcmCreateSharedLinkInfo(provider, driveId, itemId, permission, scope), link(link) {}

// The empty extraString in fifth place selects the file-id constructor of the base, leaving
// driveId and itemId empty.
EcmCreateSharedLinkResult::EcmCreateSharedLinkResult(ECMProviderType provider, const std::string& fileId,
                                                     const std::string& link, Permission permission, Scope scope)
    : EcmCreateSharedLinkInfo(provider, fileId, permission, scope, std::string()), link(link) {}

// Leaves link empty, for a result that carries no link.
EcmCreateSharedLinkResult::EcmCreateSharedLinkResult(ECMProviderType provider, const std::string& fileId,
                                                     Permission permission, Scope scope)
    : EcmCreateSharedLinkInfo(provider, fileId, permission, scope, std::string()) {}

// Needs no provider because no word means different things to two of them: Google's Write becomes
// "writer" and parses back to Write. The words "read" and "write" from
// EcmResourceInfo::permissionToString are not among those accepted and give Unknown.
EcmCreateSharedLinkInfo::Permission EcmCreateSharedLinkResult::ToPermission(const std::string& word) {
    if (word == "view" || word == "reader") return Permission::Read;
    if (word == "edit" || word == "writer") return Permission::Write;
    return Permission::Unknown;
}

// Reverses scopeToString for the named scopes; a new word in the tables must be added here too, or
// it parses to Unknown. Case counts: "Anyone" gives Unknown.
EcmCreateSharedLinkInfo::Scope EcmCreateSharedLinkResult::ToScope(const std::string& word) {
    if (word == "anyone" || word == "open" || word == "anonymous") return Scope::Anyone;
    if (word == "domain" || word == "company" || word == "organization") return Scope::Organization;
    if (word == "collaborators") return Scope::Collaborators;
    return Scope::Unknown;
}

// Leaves string3 empty and driveType None, for which msEcmDriveTypeToString gives an empty string.
EcmSelfInfo::EcmSelfInfo(ECMProviderType provider, const std::string& string1, const std::string& string2)
    : provider(provider), string1(string1), string2(string2) {}

EcmSelfInfo::EcmSelfInfo(ECMProviderType provider, const std::string& string1, const std::string& string2,
                         const std::string& string3, FileTransferUtils::MsEcmDriveType driveType)
    : provider(provider), string1(string1), string2(string2), string3(string3), driveType(driveType) {}

std::string EcmSelfInfo::msEcmDriveTypeToString(FileTransferUtils::MsEcmDriveType driveType) {
    switch (driveType) {
        case FileTransferUtils::MsEcmDriveType::Personal: return "personal";
        case FileTransferUtils::MsEcmDriveType::Business: return "business";
        case FileTransferUtils::MsEcmDriveType::DocumentLibrary: return "documentLibrary";
        default: return std::string();
    }
}
