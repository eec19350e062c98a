#pragma once

#include <string>
#include <vector>

namespace SystemUtils {

// An owned, null-terminated copy of an argument vector in UTF-8, as a C `main` receives it:
// argv() points at argc() strings followed by a null entry (and is null when empty). Each
// string is copied up to its first zero byte. Not shared between threads while it changes.
class Argv {
public:
    Argv() = default;
    Argv(int argc, char** argv);
    // Wide arguments (UTF-16) are converted to UTF-8; one that cannot be becomes empty.
    Argv(int argc, wchar_t** argv);
    explicit Argv(const std::vector<std::string>& arguments);
    Argv(const Argv& other);
    Argv& operator=(const Argv& other);
    Argv(Argv&& other) noexcept;
    Argv& operator=(Argv&& other) noexcept;
    ~Argv();

    void swap(Argv& other) noexcept;
    // Appends the strings after the present ones.
    Argv& add(const std::vector<std::string>& arguments);

    char** argv() const { return mArgv; }
    int argc() const { return mArgc; }

private:
    std::vector<std::string> strings() const;
    void assign(const std::vector<std::string>& arguments);
    void release();

    char** mArgv = nullptr;
    int mArgc = 0;
};

}  // namespace SystemUtils
