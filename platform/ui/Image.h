#pragma once

#include <optional>
#include <string>

#include "platform/ui/Geometry.h"

namespace platform::ui {

// An image from the resources: a PNG file named "<name>.png", drawn upright or mirrored
// left to right. A value: copying it copies the description, never pixels.
class Image {
public:
    // The resource of that name, or nothing (logged) when it is missing or not a PNG file.
    static std::optional<Image> named(const std::string& name);

    const std::string& name() const { return mName; }
    const std::string& path() const { return mPath; }
    // The image's own size in pixels.
    Size size() const { return mSize; }
    bool isMirrored() const { return mMirrored; }

    // The same image flipped horizontally (a mirrored image flips back).
    Image mirrored() const;

private:
    Image(std::string name, std::string path, Size size)
        : mName(std::move(name)), mPath(std::move(path)), mSize(size) {}

    std::string mName;
    std::string mPath;
    Size mSize;
    bool mMirrored = false;
};

inline bool operator==(const Image& a, const Image& b) {
    return a.path() == b.path() && a.isMirrored() == b.isMirrored();
}

}  // namespace platform::ui
