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

// Fills `bytes` from `query(buffer, size)`, a call of the xattr family: asked for the size
// first, then for the bytes, again when they grew between the two calls (ERANGE). False with
// errno set on failure.
template <typename Bytes, typename Query>
bool readSized(Bytes& bytes, Query query) {
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        ssize_t size = query(nullptr, 0);
        if (size < 0) return false;
        bytes.assign(static_cast<size_t>(size), '\0');
        if (size == 0) return true;
        ssize_t read = query(&bytes[0], bytes.size());
        if (read >= 0) {
            bytes.resize(static_cast<size_t>(read));
            return true;
        }
        if (errno != ERANGE) return false;
    }
    errno = EAGAIN;
    return false;
}

// The list of attribute names; false with errno set on failure.
bool listNames(const std::string& path, std::vector<char>& names) {
    return readSized(names, [&](char* buffer, size_t size) { return listxattr(path.c_str(), buffer, size); });
}

// One attribute's value; ENODATA when it vanished meanwhile.
bool readValue(const std::string& path, const char* name, std::string& value) {
    return readSized(value, [&](char* buffer, size_t size) { return getxattr(path.c_str(), name, buffer, size); });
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
