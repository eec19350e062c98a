#include "platform/system/ExtendedAttributes.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform {
namespace {

const char kUserNamespace[] = "user.";
constexpr size_t kUserNamespaceLength = sizeof kUserNamespace - 1;
// Attributes change under us only when another program writes them at the same moment.
constexpr int kAttempts = 4;

std::error_code failure(int error) { return std::error_code(error, std::system_category()); }

// The list of attribute names, read with a buffer sized by a first call; false with errno
// set on failure.
bool listNames(const std::string& path, std::vector<char>& names) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        ssize_t size = listxattr(path.c_str(), nullptr, 0);
        if (size < 0) return false;
        names.assign(static_cast<size_t>(size), '\0');
        if (size == 0) return true;
        ssize_t read = listxattr(path.c_str(), names.data(), names.size());
        if (read >= 0) {
            names.resize(static_cast<size_t>(read));
            return true;
        }
        if (errno != ERANGE) return false;
    }
    errno = EAGAIN;
    return false;
}

// One attribute's value; ENODATA when it vanished meanwhile.
bool readValue(const std::string& path, const char* name, std::string& value) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        ssize_t size = getxattr(path.c_str(), name, nullptr, 0);
        if (size < 0) return false;
        value.assign(static_cast<size_t>(size), '\0');
        if (size == 0) return true;
        ssize_t read = getxattr(path.c_str(), name, &value[0], value.size());
        if (read >= 0) {
            value.resize(static_cast<size_t>(read));
            return true;
        }
        if (errno != ERANGE) return false;
    }
    errno = EAGAIN;
    return false;
}

}  // namespace

std::error_code readExtendedAttributes(const std::string& path, std::map<std::string, std::string>& attributes) {
    std::vector<char> names;
    if (!listNames(path, names)) return failure(errno);

    std::map<std::string, std::string> result;
    for (size_t start = 0; start < names.size();) {
        const char* name = names.data() + start;
        size_t length = strnlen(name, names.size() - start);
        start += length + 1;
        if (length <= kUserNamespaceLength || std::strncmp(name, kUserNamespace, kUserNamespaceLength) != 0) continue;
        std::string value;
        if (!readValue(path, std::string(name, length).c_str(), value)) {
            if (errno == ENODATA) continue;
            return failure(errno);
        }
        result.emplace(std::string(name + kUserNamespaceLength, length - kUserNamespaceLength), std::move(value));
    }
    attributes = std::move(result);
    return {};
}

}  // namespace platform
