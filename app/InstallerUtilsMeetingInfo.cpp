// The meeting half of InstallerUtils: the meeting URL from the installer's disk image, the
// release channel, the client's launch query and the removal of the disk image.
#include <algorithm>
#include <cstdlib>
#include <map>

#include "Core/LogMacros.h"
#include "Core/RootLoggerWrapper.h"
#include "app/InstallerFileUtilsDelegate.h"
#include "app/InstallerUtils.h"
#include "platform/system/Url.h"

namespace {

const char kWhereFromsAttribute[] = "com.apple.metadata:kMDItemWhereFroms";
// Browsers on this platform record a download's address here, as plain text.
const char kOriginUrlAttribute[] = "xdg.origin.url";
const char kReleaseChannelKey[] = "rc";
const char kLaunchQueryPrefix[] = "halvo://meet?";
const char kFallbackChannel[] = "gold";
const char* const kChannels[] = {"blue", "purple", "purple", "green", "gold"};

std::string describe(const std::optional<InstallerFileError>& error) {
    return error && !error->description.empty() ? error->description : "unknown";
}

// ---- URL texts, read as strictly as the platform's URL parser reads them ----

struct ParsedUrl {
    std::string absolute;
    std::optional<std::string> query;
};

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isAllowedUrlCharacter(char c) {
    if (isAlpha(c) || (c >= '0' && c <= '9')) return true;
    switch (c) {
        case '-':
        case '.':
        case '_':
        case '~':  // unreserved
        case ':':
        case '/':
        case '?':
        case '#':
        case '[':
        case ']':
        case '@':  // general delimiters
        case '!':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':  // sub-delimiters
        case '*':
        case '+':
        case ',':
        case ';':
        case '=':
        case '%': return true;
        default: return false;
    }
}

// An absolute or relative URL reference; empty for text that is none (empty text, spaces,
// characters outside the URL alphabet, broken escapes, a second "#", a bad scheme).
std::optional<ParsedUrl> parseUrl(const std::string& text) {
    if (text.empty()) return std::nullopt;
    for (size_t i = 0; i < text.size(); ++i) {
        if (!isAllowedUrlCharacter(text[i])) return std::nullopt;
        if (text[i] == '%' && (i + 2 >= text.size() || !isHexDigit(text[i + 1]) || !isHexDigit(text[i + 2]))) {
            return std::nullopt;
        }
    }
    const size_t hash = text.find('#');
    if (hash != std::string::npos && text.find('#', hash + 1) != std::string::npos) return std::nullopt;
    const std::string beforeFragment = text.substr(0, hash);

    // A ":" before any "/" or "?" must end a scheme.
    size_t afterScheme = 0;
    const size_t colon = beforeFragment.find(':');
    if (colon != std::string::npos && colon < beforeFragment.find_first_of("/?")) {
        if (platform::urlScheme(beforeFragment).empty()) return std::nullopt;
        afterScheme = colon + 1;
    }
    // Brackets belong to an IP-literal host, inside the authority only.
    size_t authorityStart = std::string::npos;
    size_t authorityEnd = std::string::npos;
    if (beforeFragment.compare(afterScheme, 2, "//") == 0) {
        authorityStart = afterScheme + 2;
        authorityEnd = std::min(beforeFragment.find_first_of("/?", authorityStart), beforeFragment.size());
    }
    for (size_t i = text.find_first_of("[]"); i != std::string::npos; i = text.find_first_of("[]", i + 1)) {
        if (authorityStart == std::string::npos || i < authorityStart || i >= authorityEnd) return std::nullopt;
    }

    ParsedUrl url;
    url.absolute = text;
    const size_t question = beforeFragment.find('?');
    if (question != std::string::npos) url.query = beforeFragment.substr(question + 1);
    return url;
}

std::string percentDecode(const std::string& text) {
    std::string decoded;
    decoded.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && isHexDigit(text[i + 1]) && isHexDigit(text[i + 2])) {
            decoded.push_back(static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16)));
            i += 2;
        } else {
            decoded.push_back(text[i]);
        }
    }
    return decoded;
}

struct QueryItem {
    std::string name;
    std::optional<std::string> value;
};

std::vector<QueryItem> queryItems(const std::string& query) {
    std::vector<QueryItem> items;
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        const std::string item = query.substr(start, end - start);
        const size_t equals = item.find('=');
        if (equals == std::string::npos)
            items.push_back({percentDecode(item), std::nullopt});
        else
            items.push_back({percentDecode(item.substr(0, equals)), percentDecode(item.substr(equals + 1))});
        start = end + 1;
    }
    return items;
}

// ---- The filtered image listing ----

// The length of a line terminator at `i` (the ones a regular expression's "." stops at), or 0.
size_t lineTerminatorAt(const std::string& text, size_t i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || c == '\r' || c == '\v' || c == '\f') return 1;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) return 2;
    if (c == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
        return 3;
    }
    return 0;
}

// The leftmost shortest "<string>(.+?)</string>" whose content stays on one line: its start
// and length.
std::optional<std::pair<size_t, size_t>> findStringElement(const std::string& text) {
    static const std::string open = "<string>";
    static const std::string close = "</string>";
    for (size_t start = text.find(open); start != std::string::npos; start = text.find(open, start + 1)) {
        const size_t contentStart = start + open.size();
        for (size_t i = contentStart; i < text.size(); ++i) {
            if (i > contentStart && text.compare(i, close.size(), close) == 0) {
                return std::make_pair(start, i + close.size() - start);
            }
            if (lineTerminatorAt(text, i)) break;
        }
    }
    return std::nullopt;
}

std::string removeMarkup(const std::string& text) {
    std::string result;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == '<') {
            const size_t end = text.find('>', i + 1);
            if (end != std::string::npos && end > i + 1) {
                i = end + 1;
                continue;
            }
        }
        result.push_back(text[i++]);
    }
    return result;
}

// The listing escapes these three as a property list does.
std::string decodeEntities(const std::string& text) {
    static const std::pair<const char*, char> kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}};
    std::string result;
    for (size_t i = 0; i < text.size();) {
        bool replaced = false;
        for (const auto& [entity, character] : kEntities) {
            const std::string name = entity;
            if (text.compare(i, name.size(), name) == 0) {
                result.push_back(character);
                i += name.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) result.push_back(text[i++]);
    }
    return result;
}

}  // namespace

std::string InstallerUtils::extractMeetingInfo() {
    const std::optional<std::string> imagePath = findMountedDiskImagePathForDMG();
    if (!imagePath || imagePath->empty()) return {};
    {
        std::lock_guard<std::mutex> lock(mMutex);
        mInstallerDMGFileURL = imagePath;
    }

    std::string meetingInfo;
    if (const auto entries = whereFromsExtAttributeForFilePath(imagePath)) {
        for (const auto& entry : *entries) {
            if (isValidExtendedAttribute(&entry)) {
                meetingInfo = entry.text();
                break;
            }
        }
    }
    if (meetingInfo.empty()) {
        const bool accessible = permissionToAccessFilePath(*imagePath);
        const std::string message =
            accessible ? "Failed to read the extended attribute from file" : "User did not grant access to resource";
        sendTelemetryErrorCode(
            accessible ? FrontEndFailureCode::WhereFromNotRead : FrontEndFailureCode::DiskImageAccessDenied, message,
            message + " at path: " + *imagePath);
    }
    return meetingInfo;
}

std::optional<std::string> InstallerUtils::findMountedDiskImagePathForDMG() {
    const std::optional<std::string> listing = mFileUtils->excuteHDIUtilInfoTask();
    if (!listing) return std::nullopt;
    return stringByRemovingTags(*listing);
}

std::string InstallerUtils::stringByRemovingTags(const std::string& text) {
    std::string remaining = text;
    std::string last;
    // Removing one element can join the text around it into another; those count too.
    while (const auto element = findStringElement(remaining)) {
        last = remaining.substr(element->first, element->second);
        remaining.erase(element->first, element->second);
    }
    // The path exactly as the mount table has it: a name may begin or end with white space,
    // and the trimmed name may belong to another file beside it.
    return decodeEntities(removeMarkup(last));
}

std::optional<std::vector<platform::PropertyListValue>> InstallerUtils::whereFromsExtAttributeForFilePath(
    const std::optional<std::string>& path) {
    if (!path || !mFileUtils->fileExistsAtPath(*path)) {
        const std::string message = "Failed to extract extended attribue as file doesn't exist";
        sendTelemetryErrorCode(FrontEndFailureCode::WhereFromFileMissing, message,
                               message + " at path: " + path.value_or("unknown"));
        return std::nullopt;
    }

    std::optional<InstallerFileError> error;
    const std::optional<InstallerItemAttributes> attributes = mFileUtils->attributesOfItemAtPath(*path, &error);
    const std::map<std::string, std::string>* extended =
        attributes && attributes->extendedAttributes ? &*attributes->extendedAttributes : nullptr;

    if (extended) {
        const auto whereFroms = extended->find(kWhereFromsAttribute);
        if (whereFroms != extended->end()) {
            std::optional<InstallerFileError> parseError;
            const auto list = mFileUtils->propertyListWithData(whereFroms->second, &parseError);
            if (list) return propertyListToArray(*list);
            const std::string message = "Failed to extract property list data";
            sendTelemetryErrorCode(FrontEndFailureCode::WhereFromNotParsed, message,
                                   message + " from path: " + *path + ", error: " + describe(parseError));
            return std::nullopt;
        }
        const auto origin = extended->find(kOriginUrlAttribute);
        if (origin != extended->end()) {
            return std::vector<platform::PropertyListValue>{platform::PropertyListValue::string(origin->second)};
        }
    }
    if (error) {
        const std::string message = "Failed to read attributes of item";
        sendTelemetryErrorCode(FrontEndFailureCode::AttributesNotRead, message,
                               message + " at path: " + *path + ", error: " + error->description);
    }
    return std::nullopt;
}

std::optional<std::vector<platform::PropertyListValue>> InstallerUtils::propertyListToArray(
    const platform::PropertyListValue& list) {
    if (list.isString()) return std::vector<platform::PropertyListValue>{list};
    if (list.isArray()) return list.items();
    if (list.isDictionary()) {
        std::vector<platform::PropertyListValue> values;
        for (const auto& entry : list.entries()) values.push_back(entry.second);
        return values;
    }
    const std::string message = "Unexpected type: failed to parse property list";
    sendTelemetryErrorCode(FrontEndFailureCode::WhereFromUnexpectedType, message, message);
    return std::nullopt;
}

bool InstallerUtils::isValidExtendedAttribute(const platform::PropertyListValue* entry) {
    if (!entry || !entry->isString()) return false;
    return entry->text().find(std::string(kReleaseChannelKey) + "=") != std::string::npos;
}

// Whether the missing meeting data is for want of permission: the image file itself must
// be readable (it is a file, so listing it as a folder would always fail).
bool InstallerUtils::permissionToAccessFilePath(const std::string& path) {
    return mFileUtils->fileExistsAtPath(path) && mFileUtils->isReadableFileAtPath(path);
}

std::string InstallerUtils::mapReleaseChannelKey(const std::optional<std::string>& key) {
    // Leading digits with an optional sign, as the platform's text-to-integer reading has it.
    const long long value = key ? std::strtoll(key->c_str(), nullptr, 10) : 0;
    if (value >= 0 && value <= 4) return kChannels[value];
    const std::string message =
        "Unrecognised release channel: " + std::to_string(value) + ", falling back to: " + kFallbackChannel;
    sendTelemetryErrorCode(FrontEndFailureCode::UnknownReleaseChannel, message,
                           message + ": " + std::to_string(value) + ", falling back to: " + kFallbackChannel);
    return kFallbackChannel;
}

std::string InstallerUtils::parseChannelFromMeetingInfo(const std::string& meetingInfo) {
    const std::optional<ParsedUrl> url = parseUrl(meetingInfo);
    if (!url) {
        // The text may carry meeting data: the logger masks it from now on.
        if (!meetingInfo.empty()) corlith::RootLoggerWrapper::blockListString(meetingInfo);
        const std::string message = "Invalid meeting url";
        sendTelemetryErrorCode(FrontEndFailureCode::InvalidMeetingUrl, message, message + ": " + meetingInfo);
        return kFallbackChannel;
    }
    if (url->query) {
        for (const QueryItem& item : queryItems(*url->query)) {
            if (item.name == kReleaseChannelKey) return mapReleaseChannelKey(item.value);
        }
    }
    return kFallbackChannel;
}

std::string InstallerUtils::parseChannelForSilentInstallWithChannelArg(const std::string& channelArgument) {
    if (channelArgument.empty()) return kFallbackChannel;
    return mapReleaseChannelKey(channelArgument);
}

std::optional<std::string> InstallerUtils::launchQuery(const std::string& text) {
    const std::optional<ParsedUrl> url = parseUrl(text);
    if (!url || url->absolute.empty()) return std::nullopt;
    // Without meeting data there is nothing to append; the caller then opens the client
    // through its bare scheme.
    if (!url->query || url->query->empty()) return std::nullopt;
    return kLaunchQueryPrefix + *url->query;
}

std::vector<std::string> InstallerUtils::workspaceLaunchConfigurationArguments(const std::string& text) {
    std::optional<std::string> query = launchQuery(text);
    if (!query) return {};
    return {*query};
}

void InstallerUtils::deleteInstallerDMG() {
    const std::optional<std::string> image = installerDMGFileURL();
    if (!image) return;
    // Only ever the user's own image file: never a link, a folder or another user's file.
    if (!mFileUtils->isUserOwnedRegularFile(*image)) {
        CORLITH_LOG_ERROR("Failed to delete the installer: the image is not a regular file owned by the user");
        return;
    }
    // The installer may have been started from a user's own image (a vault holding documents
    // and a copy of the installer): removing that would take everything in it.
    if (!mFileUtils->isInstallerOwnDiskImage(*image)) {
        CORLITH_LOG_WARN("The disk image is kept: it holds more than the installer or is not the installer's own");
        return;
    }
    std::optional<InstallerFileError> error;
    if (!mFileUtils->removeItemAtURL(*image, &error)) {
        CORLITH_LOG_ERROR("Failed to delete the installer: " << describe(error));
    }
}
