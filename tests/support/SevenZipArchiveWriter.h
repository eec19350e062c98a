#pragma once

// Writes 7z archives byte by byte for tests: the entries stored (Copy) in one solid folder
// behind a plain header, names exactly as given, so that tests can make what no packer
// would (names that climb out, absolute names, hostile links), and the pieces to build
// hand-made headers (numbers, the signature header with its checksums).

#include <cstdint>
#include <string>
#include <vector>

namespace sevenzip_testing {

inline uint32_t crc32(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

inline std::string littleEndian(uint64_t value, int bytes) {
    std::string out;
    for (int i = 0; i < bytes; ++i) out += static_cast<char>(value >> (8 * i));
    return out;
}

// The format's variable-length number.
inline std::string number(uint64_t value) {
    for (int extra = 0; extra < 8; ++extra) {
        if (value < (1ull << (7 * (extra + 1)))) {
            const auto first = static_cast<char>(((0xFF00u >> extra) & 0xFF) | (value >> (8 * extra)));
            return std::string(1, first) + littleEndian(value, extra);
        }
    }
    return std::string(1, '\xFF') + littleEndian(value, 8);
}

inline std::string utf16(const std::string& utf8) {
    std::string out;
    auto put = [&](uint32_t unit) { out += littleEndian(unit, 2); };
    for (std::size_t i = 0; i < utf8.size();) {
        const auto lead = static_cast<unsigned char>(utf8[i]);
        const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        uint32_t codePoint = length == 1 ? lead : lead & (0x7F >> length);
        for (int k = 1; k < length && i + k < utf8.size(); ++k) codePoint = (codePoint << 6) | (utf8[i + k] & 0x3F);
        i += length;
        if (codePoint >= 0x10000) {
            put(0xD800 + ((codePoint - 0x10000) >> 10));
            put(0xDC00 + ((codePoint - 0x10000) & 0x3FF));
        } else {
            put(codePoint);
        }
    }
    return out;
}

// The signature header pointing at `header`, which follows `packed`.
inline std::string archive(const std::string& packed, const std::string& header) {
    const std::string startHeader =
        littleEndian(packed.size(), 8) + littleEndian(header.size(), 8) + littleEndian(crc32(header), 4);
    return std::string("7z\xBC\xAF\x27\x1C\x00\x04", 8) + littleEndian(crc32(startHeader), 4) + startHeader + packed +
           header;
}

// A byte of property bits, the first entry in the highest bit.
inline std::string bits(const std::vector<bool>& values) {
    std::string out((values.size() + 7) / 8, '\0');
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i]) out[i / 8] = static_cast<char>(out[i / 8] | (0x80 >> (i % 8)));
    }
    return out;
}

struct Item {
    enum class Kind { File, Folder, Link };
    Kind kind;
    std::string name;
    // The content of a file, the target of a link.
    std::string data;
};

inline Item file(std::string name, std::string content) {
    return {Item::Kind::File, std::move(name), std::move(content)};
}
inline Item folder(std::string name) { return {Item::Kind::Folder, std::move(name), {}}; }
inline Item link(std::string name, std::string target) {
    return {Item::Kind::Link, std::move(name), std::move(target)};
}

// The items in order; files and links with content share one stored folder.
inline std::string storedArchive(const std::vector<Item>& items) {
    if (items.empty()) return archive("", "");
    std::string packed;
    std::vector<std::string> streams;
    std::vector<bool> emptyStream;
    std::vector<bool> emptyFile;
    std::string names;
    std::string attributes;
    for (const Item& item : items) {
        const bool hasData = item.kind != Item::Kind::Folder && !item.data.empty();
        emptyStream.push_back(!hasData);
        if (!hasData) emptyFile.push_back(item.kind != Item::Kind::Folder);
        if (hasData) {
            streams.push_back(item.data);
            packed += item.data;
        }
        names += utf16(item.name) + std::string(2, '\0');
        // A Unix mode in the high half, flagged by 0x8000; 0x10 marks a folder.
        const uint32_t mode = item.kind == Item::Kind::Folder ? 040755u
                              : item.kind == Item::Kind::Link ? 0120777u
                                                              : 0100644u;
        attributes += littleEndian((mode << 16) | 0x8000u | (item.kind == Item::Kind::Folder ? 0x10u : 0x20u), 4);
    }
    std::string header = "\x01";
    if (!streams.empty()) {
        header += "\x04";  // main streams
        header += "\x06" + number(0) + number(1) + "\x09" + number(packed.size()) + std::string(1, '\0');
        header += "\x07\x0B" + number(1) + std::string(1, '\0');
        header += number(1) + std::string("\x01\x00", 2);  // one coder: Copy
        header += "\x0C" + number(packed.size()) + std::string(1, '\0');
        header += "\x08\x0D" + number(streams.size());
        header += "\x09";
        for (std::size_t i = 0; i + 1 < streams.size(); ++i) header += number(streams[i].size());
        header += "\x0A\x01";
        for (const std::string& stream : streams) header += littleEndian(crc32(stream), 4);
        header += std::string(1, '\0');
        header += std::string(1, '\0');
    }
    header += "\x05" + number(items.size());
    const bool anyEmpty = emptyStream.size() != streams.size();
    if (anyEmpty) {
        header += "\x0E" + number(bits(emptyStream).size()) + bits(emptyStream);
        header += "\x0F" + number(bits(emptyFile).size()) + bits(emptyFile);
    }
    header += "\x11" + number(names.size() + 1) + std::string(1, '\0') + names;
    header += "\x15" + number(attributes.size() + 2) + std::string("\x01\x00", 2) + attributes;
    header += std::string(1, '\0');
    header += std::string(1, '\0');
    return archive(packed, header);
}

}  // namespace sevenzip_testing
