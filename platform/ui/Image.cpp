/*
 * Finds images by name in the resource directory and describes them without decoding pixels. The
 * lookup builds a path, reads the first 24 bytes of the file for the size, and yields an image
 * only when those bytes match a PNG signature and header chunk.
 */
#include "platform/ui/Image.h"

#include <cstdint>
#include <fstream>

#include "platform/system/Diagnostics.h"
#include "platform/ui/Resources.h"

namespace platform::ui {
namespace {

uint32_t bigEndian32(const unsigned char* bytes) {
    return (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | uint32_t(bytes[3]);
}

// The width and height from a PNG file's signature and header chunk.
std::optional<Size> pngSize(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    unsigned char header[24] = {};
    // A file that is missing or shorter than 24 bytes ends here.
    if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return std::nullopt;
    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    for (int i = 0; i < 8; ++i)
        if (header[i] != kSignature[i]) return std::nullopt;
    if (header[12] != 'I' || header[13] != 'H' || header[14] != 'D' || header[15] != 'R') return std::nullopt;
    // Both numbers are stored most significant byte first: 00 00 01 00 gives 256.
    return Size{double(bigEndian32(header + 16)), double(bigEndian32(header + 20))};
}

}  // namespace

std::optional<Image> Image::named(const std::string& name) {
    std::string path = resourceDirectory() + "/" + name + ".png";
    auto size = pngSize(path);
    if (!size) {
        platform::Diagnostic(platform::DiagnosticSeverity::Warning)
            << "No image named " << name << " in " << resourceDirectory();
        return std::nullopt;
    }
    return Image(name, path, *size);
}

Image Image::mirrored() const {
    Image copy = *this;
    copy.mMirrored = !mMirrored;
    return copy;
}

}  // namespace platform::ui
