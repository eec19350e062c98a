/*
 * Takes path texts apart and rebuilds them by plain scanning, so "." and ".." count as ordinary
 * names. The parent and last-name lookups strip separators at the end first, which makes "/a/b/"
 * and "/a/b" answer alike. The containment test compares component lists, not characters.
 */
#include "platform/system/Path.h"

#include <algorithm>

namespace platform {
namespace path {
std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        // An empty stretch adds nothing: "a//b" gives "a" and "b".
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string withoutTrailingSeparators(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string parentOf(const std::string& path) {
    const std::string trimmed = withoutTrailingSeparators(path);
    const size_t slash = trimmed.find_last_of('/');
    if (slash == std::string::npos) return ".";
    // Skips the whole run of separators: "a//b" gives "a", while "/a" has nothing before the run
    // and gives "/".
    const size_t end = trimmed.find_last_not_of('/', slash);
    return end == std::string::npos ? "/" : trimmed.substr(0, end + 1);
}

std::string lastComponent(const std::string& path) {
    const std::string trimmed = withoutTrailingSeparators(path);
    // Without this case the root would yield an empty name.
    if (trimmed == "/") return trimmed;
    const size_t slash = trimmed.find_last_of('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string join(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    size_t start = 0;
    while (start < name.size() && name[start] == '/') ++start;
    return (folder.back() == '/' ? folder : folder + "/") + name.substr(start);
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& text, const std::string& suffix) {
    // The size check must come first, or the unsigned subtraction would wrap.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool isBelow(const std::string& path, const std::string& folder) {
    // Components lose the leading separator, so without this check "/a/b" would lie below "a".
    if (path.empty() || folder.empty() || (path[0] == '/') != (folder[0] == '/')) return false;
    const auto inner = components(path);
    const auto outer = components(folder);
    // The strict size comparison excludes the folder itself and keeps std::equal within `inner`.
    return inner.size() > outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

}  // namespace path
}  // namespace platform
