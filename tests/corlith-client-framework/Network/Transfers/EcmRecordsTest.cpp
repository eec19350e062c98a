/*
 * Pins down the ECM records: the share ID built from a sharing URL, the words used for
 * permissions, scopes and drive types, the log texts, and the field each constructor argument
 * lands in. Most tests walk a table of cases, casting plain integers to the enums so that values
 * without an enumerator can be tried too. The records with a provider and their Microsoft-only
 * counterparts are checked side by side where they share a rule, and apart where their fallbacks
 * differ. Expected share IDs come from an external encoder, so that test needs the basenc program
 * on the machine.
 */
#include "Network/Transfers/EcmRecords.h"

#include <gtest/gtest.h>

#include <string>

#include "Network/Transfers/MsEcmRecords.h"
#include "platform/system/Process.h"
#include "tests/platform/system/support/TestEnvironment.h"
#include "tests/support/LogCapture.h"

namespace {

using DriveType = FileTransferUtils::MsEcmDriveType;
using Permission = EcmCreateSharedLinkInfo::Permission;
using Scope = EcmCreateSharedLinkInfo::Scope;

// The coreutils encoder's base64url text of `text`, its "=" padding dropped.
std::string basencBase64Url(const std::string& text) {
    // The text is handed over as a file, so bytes such as 0xff reach the encoder without passing
    // through an argument or a shell. The folder object has to live until the process has finished
    // reading.
    testing_support::TestFolder folder;
    platform::ProcessOptions options;
    options.arguments = {"basenc", "--base64url", "--wrap=0", folder.write("url", text)};
    options.output = platform::StreamTarget::pipe();
    platform::ProcessRun run;
    // A truthy result from run means the process could not be run, and the exit status covers a
    // failure of basenc itself. The text returned then contains a space, which no base64url text
    // has, so the comparison in the test fails instead of passing by accident.
    if (platform::Process::run(options, run) || !run.exit.succeeded()) return "basenc failed";
    // Only the end of the output is trimmed. The emptiness check in the loop matters because
    // back() on an empty string is undefined, which an empty input would otherwise reach.
    std::string encoded = run.output;
    while (!encoded.empty() && (encoded.back() == '=' || encoded.back() == '\n')) encoded.pop_back();
    return encoded;
}

TEST(EcmRecordsTest, ShareIdsAreTheSharingUrlInUnpaddedBase64Url) {
    // Lengths that need two, one and no "=" of padding, and bytes that differ between the
    // standard and the URL-safe alphabets ("+/" against "-_").
    const std::string urls[] = {
        "https://contoso.sharepoint.com/:w:/g/ab",
        "https://onedrive.live.com/redir?resid=1&authkey=!ABC",
        "https://1drv.ms/u/s!Ak?x=\xfb\xff\xfe",
    };
    // In the last URL the "=" before the raw bytes starts a group of three, so 3d fb ff becomes
    // "Pfv_", where the standard alphabet would give "Pfv/".
    for (const std::string& url : urls) {
        const std::string expected = "u!" + basencBase64Url(url);
        // The other arguments are distinct letters, so an ID built from a different field could
        // not match.
        EXPECT_EQ(MsEcmResourceInfo(0, "a", "b", "c", "d", "e", url).getMsEcmEncodedShareId(), expected) << url;
        EXPECT_EQ(
            EcmResourceInfo(ECMProviderType::Microsoft, 0, "a", "b", "c", "d", "e", url, "h").getEcmEncodedShareId(),
            expected)
            << url;
        // This looks at the reference value, confirming that the padding is gone and that the
        // URL-safe alphabet was used.
        EXPECT_EQ(expected.find_first_of("=+/"), std::string::npos) << expected;
    }
    // Only the sharing URL is encoded, and this constructor leaves it empty.
    EXPECT_EQ(EcmResourceInfo(ECMProviderType::Google, "https://drive.google.com/x").getEcmEncodedShareId(), "u!");
}

// Scope values 1 to 4 give link type 1 and the rest give 0. Both record classes have their own
// conversion and must agree on every value.
TEST(EcmRecordsTest, ConversationLinkScopesToLinkTypes) {
    const int expected[] = {0, 1, 1, 1, 1, 0, 0, 0, 0, 0};
    for (int value = 0; value < 10; ++value) {
        const auto scope = static_cast<model::ECMLinkScope>(value);
        EXPECT_EQ(MsEcmResourceInfo::convertConvoLinkScopeToLinkType(scope), expected[value]) << value;
        EXPECT_EQ(EcmResourceInfo::convertConvoLinkScopeToLinkType(scope), expected[value]) << value;
    }
    // A value far outside the table also falls back to 0.
    EXPECT_EQ(EcmResourceInfo::convertConvoLinkScopeToLinkType(static_cast<model::ECMLinkScope>(255)), 0);
}

TEST(EcmRecordsTest, SharedLinkWordsByProvider) {
    struct Case {
        ECMProviderType provider;
        int value;
        const char* permission;
        const char* scope;
    };
    // One number serves as both permission and scope in each row. Value 2 shows why the columns
    // differ: it is a scope, "collaborators", but not a permission, so that column reads
    // "unknown".
    const Case cases[] = {
        {ECMProviderType::Microsoft, 0, "view", "anonymous"},
        {ECMProviderType::Microsoft, 1, "edit", "organization"},
        {ECMProviderType::Microsoft, 2, "unknown", "collaborators"},
        {ECMProviderType::Microsoft, 3, "unknown", "unknown"},
        {ECMProviderType::Google, 0, "reader", "anyone"},
        {ECMProviderType::Google, 1, "writer", "domain"},
        {ECMProviderType::Google, 2, "unknown", "collaborators"},
        {ECMProviderType::Box, 0, "view", "open"},
        {ECMProviderType::Box, 1, "edit", "company"},
        {ECMProviderType::Box, -1, "unknown", "unknown"},
        // No provider, or one the records do not know, takes the Microsoft words.
        {ECMProviderType::None, 0, "view", "anonymous"},
        {static_cast<ECMProviderType>(9), 1, "edit", "organization"},
    };
    for (const Case& c : cases) {
        // The provider is turned into an integer for the failure message, which then names the row
        // as provider/value.
        const int provider = static_cast<int>(c.provider);
        EXPECT_EQ(EcmCreateSharedLinkInfo::permissionToString(static_cast<Permission>(c.value), c.provider),
                  c.permission)
            << provider << "/" << c.value;
        EXPECT_EQ(EcmCreateSharedLinkInfo::scopeToString(static_cast<Scope>(c.value), c.provider), c.scope)
            << provider << "/" << c.value;
    }
}

// Parsing takes no provider, so the words of all providers share one table: "view" and "reader"
// both give permission 0.
TEST(EcmRecordsTest, ProviderWordsParseBackCaseSensitively) {
    struct Case {
        const char* word;
        int permission;
        int scope;
    };
    // In the expected columns permission 2 and scope 3 stand for a word that was not recognised.
    // Matching is exact, so "View" and " view" end there as well.
    const Case cases[] = {
        {"view", 0, 3},          {"reader", 0, 3},    {"edit", 1, 3},   {"writer", 1, 3},  {"anyone", 2, 0},
        {"open", 2, 0},          {"anonymous", 2, 0}, {"domain", 2, 1}, {"company", 2, 1}, {"organization", 2, 1},
        {"collaborators", 2, 2}, {"View", 2, 3},      {"Anyone", 2, 3}, {"", 2, 3},        {" view", 2, 3},
    };
    for (const Case& c : cases) {
        // Each word goes through both parsers, which also shows that a permission word is not
        // taken for a scope, nor a scope word for a permission.
        EXPECT_EQ(static_cast<int>(EcmCreateSharedLinkResult::ToPermission(c.word)), c.permission) << c.word;
        EXPECT_EQ(static_cast<int>(EcmCreateSharedLinkResult::ToScope(c.word)), c.scope) << c.word;
    }
}

TEST(EcmRecordsTest, MicrosoftOnlyWordsHaveNoUnknown) {
    using MsPermission = MsEcmCreateSharedLinkInfo::Permission;
    using MsScope = MsEcmCreateSharedLinkInfo::Scope;
    EXPECT_EQ(MsEcmCreateSharedLinkInfo::permissionToString(MsPermission::Read), "view");
    EXPECT_EQ(MsEcmCreateSharedLinkInfo::permissionToString(MsPermission::Write), "edit");
    // A value outside the enum reads "view" here, whereas EcmCreateSharedLinkInfo answers
    // "unknown" for the same number.
    EXPECT_EQ(MsEcmCreateSharedLinkInfo::permissionToString(static_cast<MsPermission>(2)), "view");
    EXPECT_EQ(MsEcmCreateSharedLinkInfo::scopeToString(MsScope::Organization), "organization");

    // An unknown scope still reads "anonymous", the widest link, and says so in the log.
    testsupport::LogCapture log;
    EXPECT_EQ(MsEcmCreateSharedLinkInfo::scopeToString(MsScope::Anonymous), "anonymous");
    // The capture starts before the valid conversion, so this proves that a real Anonymous scope
    // logs nothing although it yields the same word as the fallback.
    EXPECT_TRUE(log.messagesWith("Unknown shared-link scope").empty());
    EXPECT_EQ(MsEcmCreateSharedLinkInfo::scopeToString(static_cast<MsScope>(7)), "anonymous");
    EXPECT_EQ(log.messagesWith("Unknown shared-link scope 7").size(), 1u);

    const MsEcmCreateSharedLinkResult result("d1", "i1", MsPermission::Write, MsScope::Organization, "https://l");
    // The link is kept in the record but does not appear in its text.
    EXPECT_EQ(result.toString(), "driveId: d1, itemId: i1, Permission: edit, Scope: organization");
    EXPECT_EQ(result.link, "https://l");
}

TEST(EcmRecordsTest, DriveTypeWords) {
    struct Case {
        const char* word;
        DriveType type;
    };
    const Case cases[] = {{"personal", DriveType::Personal},
                          {"business", DriveType::Business},
                          {"documentLibrary", DriveType::DocumentLibrary},
                          {"Personal", DriveType::None},
                          {"documentlibrary", DriveType::None},
                          {"", DriveType::None}};
    for (const Case& c : cases) {
        EXPECT_EQ(MsEcmFileMetaData::convertToMsEcmDriveType(c.word), c.type) << c.word;
        EXPECT_EQ(EcmFileMetaData::convertToMsEcmDriveType(c.word), c.type) << c.word;
        // Only recognised words can make the round trip. "Personal" parses to None, and None turns
        // back into an empty string rather than the word that was parsed.
        if (c.type != DriveType::None) {
            EXPECT_EQ(EcmSelfInfo::msEcmDriveTypeToString(c.type), c.word);
        }
    }
    EXPECT_EQ(EcmSelfInfo::msEcmDriveTypeToString(DriveType::None), "");
    EXPECT_EQ(EcmSelfInfo::msEcmDriveTypeToString(static_cast<DriveType>(-4)), "");
}

TEST(EcmRecordsTest, SharedLinkLogTexts) {
    // With no provider set the Microsoft words apply, and with no IDs the text starts at the comma
    // that would follow them. The defaults are Read and Organization.
    EXPECT_EQ(EcmCreateSharedLinkInfo().toString(), ", Permission: view, Scope: organization");
    // The last argument, "x", is stored but left out of the text.
    EXPECT_EQ(EcmCreateSharedLinkInfo(ECMProviderType::Google, "f1", Permission::Read, Scope::Anyone, "x").toString(),
              "fileId: f1, Permission: reader, Scope: anyone");
    EXPECT_EQ(EcmCreateSharedLinkInfo(ECMProviderType::Microsoft, "d1", "i1", Permission::Write, Scope::Collaborators)
                  .toString(),
              "driveId: d1, itemId: i1, Permission: edit, Scope: collaborators");
    // Box shows the words "edit" and "open" for Write and Anyone, and the link is again left out.
    EXPECT_EQ(EcmCreateSharedLinkResult(ECMProviderType::Box, "f2", "https://box/l", Permission::Write, Scope::Anyone)
                  .toString(),
              "fileId: f2, Permission: edit, Scope: open");
}

TEST(EcmRecordsTest, ConstructorsPlaceTheirValues) {
    const EcmCreateSharedLinkResult fileResult(ECMProviderType::Box, "f", "https://l", Permission::Write,
                                               Scope::Anyone);
    EXPECT_EQ(fileResult.fileId, "f");
    EXPECT_EQ(fileResult.extraString, "");
    EXPECT_EQ(fileResult.link, "https://l");
    EXPECT_EQ(fileResult.driveId, "");
    const EcmCreateSharedLinkResult driveResult(ECMProviderType::Microsoft, "d", "i", "https://m", Permission::Read,
                                                Scope::Organization);
    // Joining the fields checks three of them at once: a swapped or missing value would change the
    // combined text.
    EXPECT_EQ(driveResult.driveId + driveResult.itemId + driveResult.link, "dihttps://m");
    EXPECT_EQ(driveResult.fileId, "");
    const EcmCreateSharedLinkResult none;
    EXPECT_EQ(none.provider, ECMProviderType::None);
    EXPECT_EQ(none.permission, Permission::Read);
    EXPECT_EQ(none.scope, Scope::Organization);

    const EcmResourceInfo resource(ECMProviderType::Google, "s2", "s3", 7, EcmResourceInfo::Permission::Write, true);
    // This constructor has no argument for string1, so its strings start at string2. The longer
    // constructor below behaves the same way.
    EXPECT_EQ(resource.string1, "");
    EXPECT_EQ(resource.string2 + resource.string3, "s2s3");
    EXPECT_EQ(resource.trailingNumber, 7);
    EXPECT_TRUE(resource.trailingFlag);
    // 20 is what leadingNumber holds when the constructor is not given one.
    EXPECT_EQ(resource.leadingNumber, 20);
    EXPECT_TRUE(resource.guid1.isNull());
    const EcmResourceInfo full(ECMProviderType::Microsoft, 1, "a", "b", "c", "d", "e", "u", "h");
    EXPECT_EQ(full.string1, "");
    EXPECT_EQ(full.string2 + full.string3 + full.string4 + full.string5 + full.string6, "abcde");
    EXPECT_EQ(full.sharingUrl, "u");
    EXPECT_EQ(full.string8, "h");
    EXPECT_EQ(EcmResourceInfo::permissionToString(EcmResourceInfo::Permission::Write), "write");
    EXPECT_EQ(EcmResourceInfo::permissionToString(static_cast<EcmResourceInfo::Permission>(5)), "unknown");

    const EcmFileMetaData empty;
    // The big numbers start at -1, so a record that was never filled differs from one holding a
    // real 0.
    EXPECT_EQ(empty.commonBigNumberA, -1);
    EXPECT_EQ(empty.commonBigNumberB, -1);
    EXPECT_EQ(empty.provider, ECMProviderType::None);
    EXPECT_EQ(empty.driveType, DriveType::None);
    EXPECT_EQ(empty.toString(), "");

    const EcmFileMetaData microsoft(ECMProviderType::Microsoft, "d", "i", "m1", "m2", "m3", "c1", 4, 5, "c2", 6, "l",
                                    "li", 7, 8, DriveType::Business);
    // For Microsoft the text is made of the drive, item and list IDs. The Google record below
    // shows only its file ID.
    EXPECT_EQ(microsoft.toString(), "driveId: d, itemId: i, listId: l, listItemId: li");
    EXPECT_EQ(microsoft.msString1 + microsoft.msString2 + microsoft.msString3, "m1m2m3");
    EXPECT_EQ(microsoft.commonString1 + microsoft.commonString2, "c1c2");
    EXPECT_EQ(microsoft.commonBigNumberA + microsoft.commonBigNumberB, 11);
    EXPECT_EQ(microsoft.fileId, "");

    // Each "g" label carries the number of the field it must reach. The arguments do not follow
    // field order, since "g4" comes before "g2", so the joined text below catches a mix-up.
    const EcmFileMetaData google(ECMProviderType::Google, UserCapabilities(true, false), "f", "g4", "g2", "g3", "g5",
                                 "g6", "g7", "c1", 1, 2, "c2", "g8", 3, 4, 5);
    EXPECT_EQ(google.toString(), "fileId: f");
    EXPECT_EQ(google.genericString2 + google.genericString3 + google.genericString4 + google.genericString5 +
                  google.genericString6 + google.genericString7 + google.genericString8,
              "g2g3g4g5g6g7g8");
    EXPECT_EQ(google.commonString1 + google.commonString2, "c1c2");
    EXPECT_TRUE(google.capabilities.capability1);
    EXPECT_EQ(google.driveId, "");

    const MsEcmFileMetaData ms("d", "i", "s1", "s2", "s3", "s4", 1, 2, "s5", 3, "l", "li", 4, 5, DriveType::Personal);
    EXPECT_EQ(ms.toString(), "driveId: d, itemId: i, listId: l, listItemId: li");
    // Five "s" strings are passed in and none of them lands in this field.
    EXPECT_EQ(ms.unsetString, "");

    const EcmSelfInfo self(ECMProviderType::Box, "a", "b");
    EXPECT_EQ(self.string3, "");
    EXPECT_EQ(self.driveType, DriveType::None);
    const EcmSharingCapabilities sharing;
    // Both levels default to 1, which gives the sum of 2.
    EXPECT_EQ(sharing.level1 + sharing.level2, 2);
    EXPECT_TRUE(sharing.flag1);
    EXPECT_FALSE(sharing.flag2);
    // Passing true as the third argument leaves flag2 false.
    EXPECT_FALSE(MsEcmSharingCapabilities(0, 2, true).flag2);
}

}  // namespace
