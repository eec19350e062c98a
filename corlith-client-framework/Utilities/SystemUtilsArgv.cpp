/*
 * Keeps an argument vector as a heap array of separately allocated strings. The constructors that
 * take arguments turn them into a vector of strings first, and assign is the one place that
 * allocates. Copy assignment and add build a complete new object and swap it in, so the old array
 * is freed by the temporary's destructor.
 */
#include "Utilities/SystemUtilsArgv.h"

#include <cstring>
#include <stdexcept>

#include "Base/StringUtils.h"

namespace SystemUtils {
namespace {

std::vector<std::string> fromWide(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    // A null argv gives an empty vector whatever argc says.
    for (int i = 0; argv != nullptr && i < argc; ++i) {
        std::string converted;
        try {
            if (argv[i]) converted = StringUtils::toString(std::wstring(argv[i]));
        } catch (const std::exception&) {
            converted.clear();
        }
        // Pushed even when empty, so the arguments after it keep their indices.
        arguments.push_back(std::move(converted));
    }
    return arguments;
}

std::vector<std::string> fromNarrow(int argc, char** argv) {
    std::vector<std::string> arguments;
    // A std::string must not be built from a null pointer, so a null entry becomes "".
    for (int i = 0; argv != nullptr && i < argc; ++i) arguments.emplace_back(argv[i] ? argv[i] : "");
    return arguments;
}

}  // namespace

Argv::Argv(int argc, char** argv) { assign(fromNarrow(argc, argv)); }

Argv::Argv(int argc, wchar_t** argv) { assign(fromWide(argc, argv)); }

Argv::Argv(const std::vector<std::string>& arguments) { assign(arguments); }

Argv::Argv(const Argv& other) { assign(other.strings()); }

Argv& Argv::operator=(const Argv& other) {
    if (this != &other) {
        // If this copy throws, the present strings are still untouched.
        Argv copy(other);
        swap(copy);
    }
    return *this;
}

// The members start as null and 0, so `other` is left empty.
Argv::Argv(Argv&& other) noexcept { swap(other); }

Argv& Argv::operator=(Argv&& other) noexcept {
    // `other` receives the old array and frees it when it is destroyed or reassigned.
    swap(other);
    return *this;
}

Argv::~Argv() { release(); }

void Argv::swap(Argv& other) noexcept {
    std::swap(mArgv, other.mArgv);
    std::swap(mArgc, other.mArgc);
}

Argv& Argv::add(const std::vector<std::string>& arguments) {
    std::vector<std::string> all = strings();
    all.insert(all.end(), arguments.begin(), arguments.end());
    Argv grown(all);
    swap(grown);
    return *this;
}

std::vector<std::string> Argv::strings() const {
    std::vector<std::string> result;
    for (int i = 0; i < mArgc; ++i) result.emplace_back(mArgv[i]);
    return result;
}

void Argv::assign(const std::vector<std::string>& arguments) {
    release();
    if (arguments.empty()) return;
    // One slot more than the strings, for the closing null entry.
    mArgv = new char*[arguments.size() + 1];
    for (size_t i = 0; i < arguments.size(); ++i) {
        size_t length = std::strlen(arguments[i].c_str());  // up to the first zero byte
        mArgv[i] = new char[length + 1];
        std::memcpy(mArgv[i], arguments[i].c_str(), length + 1);
    }
    mArgv[arguments.size()] = nullptr;
    mArgc = static_cast<int>(arguments.size());
}

void Argv::release() {
    for (int i = 0; i < mArgc; ++i) delete[] mArgv[i];
    delete[] mArgv;
    // Resetting both members lets release run again without freeing twice.
    mArgv = nullptr;
    mArgc = 0;
}

}  // namespace SystemUtils
