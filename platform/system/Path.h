#pragma once

#include <string>
#include <vector>

// Path texts of this platform ("/"-separated, absolute paths begin with "/"), taken apart and
// put together without touching the file system. Every function is pure and callable from
// any thread.
// Errors: nothing here fails: the functions only take texts apart and put them together.
namespace platform {
namespace path {

// The path without separators at its end; "/" (or any run of only separators) stays "/".
std::string withoutTrailingSeparators(std::string path);

// The folder that holds the item, trailing separators ignored: "/" for an item at the root
// (and for "/" itself), "." for a bare name, as dirname(1) answers.
std::string parentOf(const std::string& path);

// The item's own name, trailing separators ignored; "/" for the root.
std::string lastComponent(const std::string& path);

// The names between the separators, in order; empty for "/" and "".
std::vector<std::string> components(const std::string& path);

// `name` inside `folder`, with exactly one separator between them.
std::string join(const std::string& folder, const std::string& name);

bool startsWith(const std::string& text, const std::string& prefix);
bool endsWith(const std::string& text, const std::string& suffix);

// Whether `path` lies in `folder` or below it, judged component by component on the texts
// (so "/a/bc" is not below "/a/b"); a path is not below itself.
bool isBelow(const std::string& path, const std::string& folder);

}  // namespace path
}  // namespace platform
