#include "products/web-installer/SevenZip/SevenZipReader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/system/Thread.h"
#include "platform/testing/MeasuredRun.h"
#include "products/web-installer/SevenZip/DatabaseReader.h"
#include "products/web-installer/SevenZip/DecodeContext.h"
#include "products/web-installer/SevenZip/MemoryArchiveInput.h"
#include "tests/platform/system/support/TestEnvironment.h"
#include "tests/support/SevenZipArchiveWriter.h"

using namespace sevenzip_testing;
using testing_support::TestFolder;

namespace {

const std::string kEnd(1, '\0');

std::string byte(unsigned value) { return std::string(1, static_cast<char>(value)); }

std::string namesProperty(const std::vector<std::string>& names) {
    std::string data;
    for (const std::string& name : names) data += utf16(name) + std::string(2, '\0');
    return byte(0x11) + number(data.size() + 1) + kEnd + data;
}

std::string attributesProperty(const std::vector<uint32_t>& attributes) {
    std::string data = byte(1) + kEnd;
    for (uint32_t value : attributes) data += littleEndian(value, 4);
    return byte(0x15) + number(data.size()) + data;
}

// A plain header over one folder, each part replaceable: by default one stored stream
// ("hello") for one entry "a".
struct Header {
    std::string packed = "hello";
    std::string packInfo = byte(0x06) + number(0) + number(1) + byte(0x09) + number(5) + kEnd;
    std::string folderCount = number(1);
    std::string coders = number(1) + byte(0x01) + byte(0x00);
    std::string unpackSizes = number(5);
    std::string subStreams;
    std::string files = byte(0x05) + number(1) + namesProperty({"a"});

    std::string streamsInfo() const {
        return packInfo + byte(0x07) + byte(0x0B) + folderCount + kEnd + coders + byte(0x0C) + unpackSizes + kEnd +
               subStreams + kEnd;
    }
    std::string bytes() const { return byte(0x01) + byte(0x04) + streamsInfo() + files + kEnd + kEnd; }
    std::string archive() const { return sevenzip_testing::archive(packed, bytes()); }
};

struct Reading {
    SevenZipError error = SevenZipError::None;
    std::string detail;
    std::vector<std::string> contents;
};

// Reads every entry of `reader` to its end, or to the reader's failure.
Reading readEntries(SevenZipReader& reader) {
    Reading reading;
    SevenZipReader::Entry entry;
    SevenZipReader::Step step = reader.open() ? reader.next(entry) : SevenZipReader::Step::Failed;
    while (step == SevenZipReader::Step::Ready) {
        std::string content = entry.linkTarget;
        const void* data = nullptr;
        std::size_t size = 0;
        while ((step = reader.readBlock(data, size)) == SevenZipReader::Step::Ready) {
            content.append(static_cast<const char*>(data), size);
        }
        if (step == SevenZipReader::Step::Failed) break;
        reading.contents.push_back(content);
        step = reader.next(entry);
    }
    reading.error = reader.error();
    reading.detail = reader.detail();
    return reading;
}

Reading readAll(const std::string& archive, std::function<int()> cancel = nullptr) {
    SevenZipReader reader(std::make_unique<MemoryArchiveInput>(archive.data(), archive.size()), std::move(cancel));
    return readEntries(reader);
}

// An LZMA2 stream holding "hello" in one uncompressed chunk.
const std::string kLzma2Hello = std::string("\x01\x00\x04", 3) + "hello" + kEnd;

// A packed header whose packed data is the packed header itself: unpacked, it is the same
// again, for ever.
std::string headerPackedInItself() {
    std::string header;
    for (std::size_t size = 1; header.size() != size;) {
        size = header.empty() ? 20 : header.size();
        header = byte(0x17) + byte(0x06) + number(0) + number(1) + byte(0x09) + number(size) + kEnd + byte(0x07) +
                 byte(0x0B) + number(1) + kEnd + number(1) + byte(0x01) + byte(0x00) + byte(0x0C) + number(size) +
                 kEnd + kEnd;
    }
    return archive(header, header);
}

}  // namespace

// Headers that lie about counts, sizes, offsets, indices and methods: each refused with its
// error number before anything is allocated for what the lie claims; the honest baseline and
// an honest archive with an oversized dictionary are read.
TEST(SevenZipReaderTest, RefusesHeadersThatClaimWhatTheArchiveCannotHold) {
    struct Case {
        const char* name;
        std::function<std::string()> make;
        SevenZipError error;
        const char* detail;  // a part of the detail, for the cases where it names something
    };
    auto with = [](std::function<void(Header&)> change) {
        return [change] {
            Header header;
            change(header);
            return header.archive();
        };
    };
    const Case cases[] = {
        {"baseline", with([](Header&) {}), SevenZipError::None, ""},
        {"too-many-entries", with([](Header& h) { h.files = byte(0x05) + number(1ull << 40) + namesProperty({"a"}); }),
         SevenZipError::Archive, ""},
        {"entries-without-names", with([](Header& h) { h.files = byte(0x05) + number(1); }), SevenZipError::Archive,
         ""},
        {"more-entries-than-names", with([](Header& h) { h.files = byte(0x05) + number(3) + namesProperty({"a"}); }),
         SevenZipError::Archive, ""},
        {"too-many-folders", with([](Header& h) { h.folderCount = number(1ull << 40); }), SevenZipError::Archive, ""},
        {"packed-data-past-the-end",
         with([](Header& h) { h.packInfo = byte(0x06) + number(0) + number(1) + byte(0x09) + number(1000) + kEnd; }),
         SevenZipError::InputEnd, ""},
        {"pack-position-past-the-end", with([](Header& h) {
             h.packInfo = byte(0x06) + number(1ull << 50) + number(1) + byte(0x09) + number(5) + kEnd;
         }),
         SevenZipError::InputEnd, ""},
        {"too-many-coders", with([](Header& h) { h.coders = number(100) + byte(0x01) + byte(0x00); }),
         SevenZipError::Unsupported, ""},
        {"coder-feeding-itself", with([](Header& h) {
             h.coders = number(2) + byte(0x01) + byte(0x00) + byte(0x01) + byte(0x00) + number(0) + number(0);
             h.unpackSizes = number(5) + number(5);
         }),
         SevenZipError::Archive, "one tree"},
        {"bind-pair-out-of-range", with([](Header& h) {
             h.coders = number(2) + byte(0x01) + byte(0x00) + byte(0x01) + byte(0x00) + number(5) + number(0);
             h.unpackSizes = number(5) + number(5);
         }),
         SevenZipError::Archive, ""},
        {"coder-with-two-outputs", with([](Header& h) {
             h.coders = number(1) + byte(0x11) + byte(0x00) + number(2) + number(2) + number(1) + number(1);
             h.unpackSizes = number(5) + number(5);
         }),
         SevenZipError::Unsupported, ""},
        {"unknown-method", with([](Header& h) { h.coders = number(1) + byte(0x01) + byte(0x7F); }),
         SevenZipError::Unsupported, "0x7F"},
        {"encryption", with([](Header& h) { h.coders = number(1) + byte(0x04) + "\x06\xF1\x07\x01"; }),
         SevenZipError::Unsupported, "7zAES"},
        {"lzma-properties-beyond-liblzma", with([](Header& h) {
             h.coders = number(1) + byte(0x23) + "\x03\x01\x01" + number(5) + byte(13) + littleEndian(4096, 4);
         }),
         SevenZipError::Unsupported, "LZMA"},
        {"substreams-larger-than-their-folder", with([](Header& h) {
             h.subStreams = byte(0x08) + byte(0x0D) + number(2) + byte(0x09) + number(10) + kEnd;
             h.files = byte(0x05) + number(2) + namesProperty({"a", "b"});
         }),
         SevenZipError::Archive, ""},
        {"more-entries-with-data-than-streams", with([](Header& h) {
             h.files = byte(0x05) + number(2) + namesProperty({"a", "b"});
         }),
         SevenZipError::Archive, ""},
        {"streams-without-entries",
         with([](Header& h) { h.subStreams = byte(0x08) + byte(0x0D) + number(2) + byte(0x09) + number(2) + kEnd; }),
         SevenZipError::Archive, ""},
        {"name-not-utf16", with([](Header& h) {
             h.files = byte(0x05) + number(1) + byte(0x11) + number(5) + kEnd + std::string("\x00\xD8\x00\x00", 4);
         }),
         SevenZipError::Data, ""},
        {"property-past-its-end",
         with([](Header& h) { h.files = byte(0x05) + number(1) + namesProperty({"a"}) + byte(0x19) + number(1000); }),
         SevenZipError::Archive, ""},
        {"header-past-the-end",
         [] {
             std::string bytes = Header().archive();
             const std::string startHeader = littleEndian(5, 8) + littleEndian(1ull << 40, 8) + littleEndian(0, 4);
             bytes.replace(12, 20, startHeader);
             bytes.replace(8, 4, littleEndian(crc32(startHeader), 4));
             return bytes;
         },
         SevenZipError::InputEnd, ""},
        {"format-version-1",
         [] {
             std::string bytes = Header().archive();
             bytes[6] = 1;
             return bytes;
         },
         SevenZipError::Unsupported, "version"},
        {"packed-header-of-a-gibibyte",
         [] {
             Header packed;
             packed.unpackSizes = number(1ull << 30);
             return archive(packed.packed, byte(0x17) + packed.streamsInfo());
         },
         SevenZipError::Memory, ""},
        {"packed-header-packed-in-itself", headerPackedInItself, SevenZipError::Archive, "too many times"},
        {"huge-dictionary-for-little-data", with([](Header& h) {
             h.packed = kLzma2Hello;
             h.packInfo = byte(0x06) + number(0) + number(1) + byte(0x09) + number(kLzma2Hello.size()) + kEnd;
             h.coders = number(1) + byte(0x21) + byte(0x21) + number(1) + byte(40);
         }),
         SevenZipError::None, ""},
        // Without its end marker, so that the stream is not known to be stored chunks alone,
        // which would need no such dictionary.
        {"decoder-above-the-memory-limit", with([](Header& h) {
             h.packed = kLzma2Hello.substr(0, kLzma2Hello.size() - 1);
             h.packInfo = byte(0x06) + number(0) + number(1) + byte(0x09) + number(h.packed.size()) + kEnd;
             h.coders = number(1) + byte(0x21) + byte(0x21) + number(1) + byte(40);
             h.unpackSizes = number(3ull << 30);
         }),
         SevenZipError::Memory, "MiB"},
        {"link-target-too-long", with([](Header& h) {
             h.packed = std::string(5000, 'x');
             h.packInfo = byte(0x06) + number(0) + number(1) + byte(0x09) + number(5000) + kEnd;
             h.unpackSizes = number(5000);
             h.files = byte(0x05) + number(1) + namesProperty({"l"}) + attributesProperty({0xA1FF8020u});
         }),
         SevenZipError::Archive, "link target"},
        // The system would end either at the NUL: "../..\0x" would be made as "../..".
        {"link-target-with-a-nul", with([](Header& h) {
             h.packed = std::string("../..\0x", 7);
             h.packInfo = byte(0x06) + number(0) + number(1) + byte(0x09) + number(7) + kEnd;
             h.unpackSizes = number(7);
             h.files = byte(0x05) + number(1) + namesProperty({"l"}) + attributesProperty({0xA1FF8020u});
         }),
         SevenZipError::Fail, "link target holds a NUL"},
        // A zero unit ends a name, so none carries a NUL: here the names outnumber the entries.
        {"nul-inside-a-name",
         with([](Header& h) { h.files = byte(0x05) + number(1) + namesProperty({std::string("a\0b", 3)}); }),
         SevenZipError::Archive, "more names than entries"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Reading reading = readAll(c.make());
        EXPECT_EQ(reading.error, c.error) << reading.detail;
        EXPECT_THAT(reading.detail, ::testing::HasSubstr(c.detail));
        if (c.error == SevenZipError::None) {
            EXPECT_EQ(reading.contents, std::vector<std::string>{"hello"});
        }
    }
}

TEST(SevenZipReaderTest, ACancelStopsTheDecodingOfAPackedHeader) {
    TestFolder folder;
    folder.write("source/a.txt", std::string(10000, 'a'));
    const std::string archive = folder / "packed-header.7z";
    platform::ProgramRun packed;
    ASSERT_FALSE(
        platform::runProgram({"7zz", "a", "-t7z", "-bd", "-mhc=on", archive, folder / "source/a.txt"}, packed));
    ASSERT_EQ(packed.exitStatus, 0);
    int polls = 0;
    const Reading reading = readAll(testing_support::fileContent(archive), [&] { return ++polls; });
    EXPECT_EQ(reading.error, SevenZipError::Cancelled);
    EXPECT_EQ(polls, 1);
}

// The ends of the streams of our own converters: an opcode or an instruction pair in the
// last bytes, cut short or whole, comes back as it went in.
TEST(SevenZipReaderTest, OurConvertersRestoreTheEndsOfTheirStreams) {
    TestFolder folder;
    const std::string code = testing_support::fileContent("/bin/ls").substr(0, 20000);
    const std::string tails[] = {"\xE8",
                                 "\xE8\x01",
                                 "\xE8\x01\x02\x03",
                                 "\xE8\x01\x02\x03\x04",
                                 "\x0F\x85",
                                 std::string("\xE9\x00\x00\x00\x00\xE8", 6),
                                 "\xEF\x00\x00",
                                 "\xEF\x00\x00\x10",
                                 std::string("\x17\x05\x00\x00\x13\x05\x05", 7),
                                 std::string("\x17\x05\x00\x00\x13\x05\x05\x00", 8)};
    for (const char* filter : {"-mf=BCJ2", "-mf=RISCV"}) {
        for (const std::string& tail : tails) {
            SCOPED_TRACE(std::string(filter) + " tail of " + std::to_string(tail.size()));
            const std::string content = code + tail;
            folder.write("tail", content);
            const std::string archive = folder / "tail.7z";
            std::remove(archive.c_str());
            platform::ProgramRun packed;
            ASSERT_FALSE(platform::runProgram({"7zz", "a", "-t7z", "-bd", filter, archive, folder / "tail"}, packed));
            ASSERT_EQ(packed.exitStatus, 0);
            const Reading reading = readAll(testing_support::fileContent(archive));
            EXPECT_EQ(reading.error, SevenZipError::None) << reading.detail;
            EXPECT_TRUE(reading.contents == std::vector<std::string>{content});
        }
    }
}

namespace {

// What the packer made, read back: its one packed stream and one coder, and its entries.
struct Packed {
    std::string stream;
    std::string coder;  // the coder's flags, method id and properties, as a header lists them
    uint64_t unpackSize = 0;
    std::vector<std::string> names;
    std::vector<uint64_t> sizes;
};

Packed packWithSevenZip(const TestFolder& folder, const std::string& name, const std::vector<std::string>& switches,
                        const std::map<std::string, std::string>& files) {
    std::vector<std::string> command = {"7zz", "a", "-t7z", "-bd", "-ms=on", "-mhc=off"};
    command.insert(command.end(), switches.begin(), switches.end());
    command.push_back(folder / (name + ".7z"));
    for (const auto& [file, content] : files) command.push_back(folder.write(name + "/" + file, content));
    platform::ProgramRun run;
    EXPECT_FALSE(platform::runProgram(command, run));
    EXPECT_EQ(run.exitStatus, 0);
    const std::string bytes = testing_support::fileContent(folder / (name + ".7z"));
    MemoryArchiveInput input(bytes.data(), bytes.size());
    sevenzip::DecodeContext context(input, nullptr);
    sevenzip::ArchiveDatabase database;
    Packed packed;
    EXPECT_TRUE(sevenzip::DatabaseReader::read(context, database));
    const auto& streams = database.streams;
    // The packer keeps stored files in folders of their own: their streams, one after the
    // other, are one stored folder.
    bool allStored = true;
    for (const sevenzip::CoderInfo& coder : streams.coders) allStored = allStored && coder.methodId == 0;
    if (streams.folders.empty() || (!allStored && (streams.folders.size() != 1 || streams.coders.size() != 1))) {
        ADD_FAILURE() << "one folder with one coder, or stored folders, expected";
        return packed;
    }
    for (std::size_t k = 0; k < streams.packSizes.size(); ++k) {
        packed.stream += bytes.substr(streams.packOffsets[k], streams.packSizes[k]);
    }
    const sevenzip::CoderInfo& coder = streams.coders[0];
    std::string id;
    for (uint64_t method = coder.methodId; method != 0; method >>= 8) id.insert(0, 1, static_cast<char>(method & 0xFF));
    if (id.empty()) id = std::string(1, '\0');
    packed.coder = byte(static_cast<unsigned>(id.size()) | (coder.propertiesSize ? 0x20 : 0)) + id;
    if (coder.propertiesSize) {
        packed.coder += number(coder.propertiesSize) +
                        std::string(reinterpret_cast<const char*>(streams.properties.data()) + coder.propertiesOffset,
                                    coder.propertiesSize);
    }
    for (const sevenzip::FolderInfo& packedFolder : streams.folders)
        packed.unpackSize += streams.mainSize(packedFolder);
    for (const sevenzip::FileInfo& file : database.files) {
        packed.names.push_back(database.names.substr(file.nameOffset, file.nameSize));
        packed.sizes.push_back(file.size);
    }
    return packed;
}

}  // namespace

// The packer's archives with their digests set as each case needs (and a byte flipped where it
// says): every digest the archive carries is checked, a folder's over its whole unpacked
// output and a packed stream's over its packed bytes, and a mismatch fails the reading.
TEST(SevenZipReaderTest, EveryDigestTheArchiveCarriesIsChecked) {
    TestFolder folder;
    const std::map<std::string, std::string> files = {{"a.txt", std::string(3000, 'a') + "end of a"},
                                                      {"b.txt", std::string(5000, 'b') + "end of b"}};
    std::vector<std::string> expected;
    for (const auto& entry : files) expected.push_back(entry.second);
    const Packed stored = packWithSevenZip(folder, "stored", {"-m0=Copy"}, files);
    const Packed lzma2 = packWithSevenZip(folder, "lzma2", {"-m0=LZMA2", "-mx=1"}, files);
    const Packed single = packWithSevenZip(folder, "single", {"-m0=Copy"}, {{"a.txt", files.at("a.txt")}});
    ASSERT_EQ(stored.names, (std::vector<std::string>{"a.txt", "b.txt"}));
    ASSERT_EQ(lzma2.names, stored.names);

    std::string allContent;
    for (const std::string& content : expected) allContent += content;
    const uint32_t outputCrc = crc32(allContent);

    struct Case {
        const char* name;
        const Packed* packed;
        bool flipStoredByte;  // in the packed bytes (stored data: the output too)
        std::optional<uint32_t> packCrc;
        std::optional<uint32_t> folderCrc;
        bool fileCrcs;
        SevenZipError error;
    };
    const uint32_t storedPackCrc = crc32(stored.stream);
    const uint32_t lzma2PackCrc = crc32(lzma2.stream);
    const Case cases[] = {
        {"a folder checksum over two files, a byte flipped", &stored, true, std::nullopt, outputCrc, false,
         SevenZipError::Crc},
        {"a packed stream's checksum, a byte flipped", &stored, true, storedPackCrc, std::nullopt, false,
         SevenZipError::Crc},
        {"a wrong packed stream checksum over compressed data", &lzma2, false, lzma2PackCrc ^ 1u, std::nullopt, false,
         SevenZipError::Crc},
        {"a wrong folder checksum over compressed data", &lzma2, false, std::nullopt, outputCrc ^ 1u, false,
         SevenZipError::Crc},
        {"a folder of one file, a byte flipped", &single, true, std::nullopt, crc32(files.at("a.txt")), false,
         SevenZipError::Crc},
        {"every digest right, stored", &stored, false, storedPackCrc, outputCrc, true, SevenZipError::None},
        {"every digest right, compressed", &lzma2, false, lzma2PackCrc, outputCrc, false, SevenZipError::None},
        {"a folder of one file, right", &single, false, std::nullopt, crc32(files.at("a.txt")), false,
         SevenZipError::None},
    };
    for (const Case& c : cases) {
        const Packed& p = *c.packed;
        Header header;
        header.packed = p.stream;
        if (c.flipStoredByte) header.packed[p.stream.size() / 2] ^= 0x01;
        header.packInfo = byte(0x06) + number(0) + number(1) + byte(0x09) + number(p.stream.size()) +
                          (c.packCrc ? byte(0x0A) + byte(1) + littleEndian(*c.packCrc, 4) : std::string()) + kEnd;
        header.coders = number(1) + p.coder;
        header.unpackSizes =
            number(p.unpackSize) + (c.folderCrc ? byte(0x0A) + byte(1) + littleEndian(*c.folderCrc, 4) : std::string());
        header.subStreams = byte(0x08) + byte(0x0D) + number(p.names.size());
        if (p.names.size() > 1) {
            header.subStreams += byte(0x09);
            for (std::size_t i = 0; i + 1 < p.sizes.size(); ++i) header.subStreams += number(p.sizes[i]);
        }
        if (c.fileCrcs) {
            header.subStreams += byte(0x0A) + byte(1);
            for (const std::string& content : expected) header.subStreams += littleEndian(crc32(content), 4);
        }
        header.subStreams += kEnd;
        header.files = byte(0x05) + number(p.names.size()) + namesProperty(p.names);

        const Reading reading = readAll(header.archive());
        EXPECT_EQ(reading.error, c.error) << c.name << ": " << reading.detail;
        if (c.error == SevenZipError::None) {
            EXPECT_EQ(reading.contents,
                      std::vector<std::string>(expected.begin(), expected.begin() + static_cast<long>(p.names.size())))
                << c.name;
        } else {
            // Nothing read whole may differ from what was packed.
            for (std::size_t i = 0; i < reading.contents.size(); ++i)
                EXPECT_EQ(reading.contents[i], expected[i]) << c.name;
        }
    }
}

namespace {

// Machine code of this system, several MiB of it: enough for a folder's main stream to be
// decoded on a thread of its own.
const std::map<std::string, std::string>& machineCodeFiles() {
    static const std::map<std::string, std::string> files = {
        {"bin/ls", testing_support::fileContent("/bin/ls")},
        {"lib/libc.so.6", testing_support::fileContent("/usr/lib/x86_64-linux-gnu/libc.so.6")},
        {"lib/libstdc++.so.6", testing_support::fileContent("/usr/lib/x86_64-linux-gnu/libstdc++.so.6")},
        {"lib/empty", std::string()},
    };
    return files;
}

// An archive of machineCodeFiles() packed by 7zz with `switches`.
std::string packMachineCode(const TestFolder& folder, const std::string& name,
                            const std::vector<std::string>& switches) {
    std::vector<std::string> command = {"7zz", "a", "-t7z", "-bd"};
    command.insert(command.end(), switches.begin(), switches.end());
    const std::string archive = folder / (name + ".7z");
    command.push_back(archive);
    for (const auto& [file, content] : machineCodeFiles()) command.push_back(folder.write(name + "/" + file, content));
    platform::ProgramRun run;
    EXPECT_FALSE(platform::runProgram(command, run));
    EXPECT_EQ(run.exitStatus, 0);
    return testing_support::fileContent(archive);
}

// The contents of machineCodeFiles(), in order of their bytes: 7zz lists them in an order of
// its own.
std::vector<std::string> machineCodeContents() {
    std::vector<std::string> contents;
    for (const auto& entry : machineCodeFiles()) contents.push_back(entry.second);
    std::sort(contents.begin(), contents.end());
    return contents;
}

// The live threads of the process. Take the list to compare against after a first reading:
// a sanitizer's runtime starts a thread of its own with the first thread the process starts.
std::set<int> threadIds() {
    std::vector<int> ids;
    EXPECT_FALSE(platform::thread::listIds(ids));
    std::set<int> live;
    for (int id : ids) {
        const std::string stat = testing_support::fileContent("/proc/self/task/" + std::to_string(id) + "/stat");
        const std::size_t nameEnd = stat.rfind(')');
        if (nameEnd == std::string::npos || nameEnd + 2 >= stat.size()) continue;
        const char state = stat[nameEnd + 2];
        if (state != 'Z' && state != 'X') live.insert(id);
    }
    return live;
}

// Whether no thread but `before` is left. A thread that was waited for is still listed for a
// moment while the system lets it go: it gets a few seconds for that.
bool onlyThreads(const std::set<int>& before) {
    for (int attempt = 0; attempt < 300; ++attempt) {
        const std::set<int> now = threadIds();
        if (std::includes(before.begin(), before.end(), now.begin(), now.end())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// The packed stream with the most bytes: the one the folder's main coder reads.
struct PackedStream {
    uint64_t offset = 0;
    uint64_t size = 0;
};

PackedStream largestPackedStream(const std::string& archive) {
    MemoryArchiveInput input(archive.data(), archive.size());
    sevenzip::DecodeContext context(input, nullptr);
    sevenzip::ArchiveDatabase database;
    EXPECT_TRUE(sevenzip::DatabaseReader::read(context, database));
    PackedStream largest;
    for (std::size_t k = 0; k < database.streams.packSizes.size(); ++k) {
        if (database.streams.packSizes[k] > largest.size)
            largest = {database.streams.packOffsets[k], database.streams.packSizes[k]};
    }
    return largest;
}

// An archive in memory whose reads fail with EIO from `failFrom` on.
class FailingInput : public IArchiveInput {
public:
    FailingInput(const std::string& bytes, uint64_t failFrom) : mBytes(bytes), mFailFrom(failFrom) {}

    int64_t readAt(uint64_t offset, void* buffer, std::size_t size, int& error) override {
        if (offset + size > mFailFrom) {
            error = EIO;
            return -1;
        }
        MemoryArchiveInput input(mBytes.data(), mBytes.size());
        return input.readAt(offset, buffer, size, error);
    }
    uint64_t size() const override { return mBytes.size(); }

private:
    const std::string& mBytes;
    uint64_t mFailFrom;
};

std::vector<std::string> sorted(std::vector<std::string> contents) {
    std::sort(contents.begin(), contents.end());
    return contents;
}

}  // namespace

// Several MiB of machine code packed by the real 7zz the ways a deployment packs it: the
// strongest setting (the four-stream converter over LZMA2), the defaults (the x86 converter in
// the same decoder as LZMA2) and plain LZMA. The main stream is decoded on a thread of its own
// and every byte comes back as it went in.
TEST(SevenZipReaderTest, LargeArchivesOfThePackerComeBackByteExact) {
    TestFolder folder;
    const struct {
        const char* name;
        std::vector<std::string> switches;
    } cases[] = {
        {"strongest", {"-mx=9"}},
        {"defaults", {"-mx=5"}},
        {"lzma", {"-m0=LZMA", "-mx=1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string archive = packMachineCode(folder, c.name, c.switches);
        const Reading reading = readAll(archive);
        EXPECT_EQ(reading.error, SevenZipError::None) << reading.detail;
        EXPECT_TRUE(sorted(reading.contents) == machineCodeContents());
    }
}

// A cancel while the main stream is decoded ahead: the next read of the decoder fails as
// cancelled, and the decoding thread is gone when it returns.
TEST(SevenZipReaderTest, ACancelStopsTheDecodingThreadAtOnce) {
    TestFolder folder;
    const std::string archive = packMachineCode(folder, "strongest", {"-mx=9"});
    ASSERT_EQ(readAll(archive).error, SevenZipError::None);
    const std::set<int> threadsBefore = threadIds();
    std::atomic<int> cancel{0};
    SevenZipReader reader(std::make_unique<MemoryArchiveInput>(archive.data(), archive.size()),
                          [&] { return cancel.load(); });
    SevenZipReader::Entry entry;
    ASSERT_TRUE(reader.open());
    SevenZipReader::Step step;
    // An entry of the folder with the machine code, which 7zz tells by its contents.
    while ((step = reader.next(entry)) == SevenZipReader::Step::Ready && entry.size < (1u << 20)) {
    }
    ASSERT_EQ(step, SevenZipReader::Step::Ready);
    const void* data = nullptr;
    std::size_t size = 0;
    ASSERT_EQ(reader.readBlock(data, size), SevenZipReader::Step::Ready);
    EXPECT_EQ(threadIds().size(), threadsBefore.size() + 1);

    cancel = 1;
    std::size_t handedOut = 0;
    for (step = reader.readBlock(data, size); step != SevenZipReader::Step::Failed;
         step = reader.readBlock(data, size)) {
        if (step == SevenZipReader::Step::End) {
            ASSERT_EQ(reader.next(entry), SevenZipReader::Step::Ready);
        } else {
            handedOut += size;
        }
    }
    EXPECT_EQ(reader.error(), SevenZipError::Cancelled);
    EXPECT_TRUE(onlyThreads(threadsBefore));
    // What was decoded before the cancel, no more.
    EXPECT_LE(handedOut, SevenZipReader::kLookAheadSize);
    EXPECT_EQ(reader.next(entry), SevenZipReader::Step::Failed);
}

// Failures of the main stream, which is decoded on its own thread, reach the reader with
// their error, detail and system error, after every entry that was whole before them; the
// thread is gone when the failing read returns.
TEST(SevenZipReaderTest, FailuresOfTheDecodingThreadReachTheReader) {
    TestFolder folder;
    const std::string original = packMachineCode(folder, "strongest", {"-mx=9"});
    const PackedStream main = largestPackedStream(original);
    ASSERT_GT(main.size, 1u << 20);
    ASSERT_EQ(readAll(original).error, SevenZipError::None);
    const std::set<int> threadsBefore = threadIds();
    const std::vector<std::string> expected = machineCodeContents();

    struct Case {
        const char* name;
        std::function<void(std::string&)> damage;
        uint64_t failReadsFrom;
        SevenZipError error;
        const char* detail;
        int systemError;
    };
    const Case cases[] = {
        {"an invalid first chunk", [&](std::string& bytes) { bytes[main.offset] = '\x7F'; }, UINT64_MAX,
         SevenZipError::Data, "liblzma cannot decode the data", 0},
        {"the archive unreadable in the middle of the main stream", [](std::string&) {}, main.offset + main.size / 2,
         SevenZipError::Read, "cannot read the archive: ", EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = original;
        c.damage(bytes);
        Reading reading;
        {
            SevenZipReader reader(std::make_unique<FailingInput>(bytes, c.failReadsFrom), nullptr);
            reading = readEntries(reader);
            EXPECT_TRUE(onlyThreads(threadsBefore));
            EXPECT_EQ(reader.error(), c.error) << reader.detail();
            EXPECT_THAT(reader.detail(), ::testing::HasSubstr(c.detail));
            EXPECT_EQ(reader.systemError(), c.systemError);
        }
        for (const std::string& content : reading.contents) {
            EXPECT_NE(std::find(expected.begin(), expected.end(), content), expected.end());
        }
    }
}

namespace {

// What the reader asked to have prepared, and on which thread.
struct Preparations {
    std::vector<std::pair<const uint8_t*, std::size_t>> ranges;
    bool otherThread = false;

    SevenZipReader::PrepareMemory hook() {
        const std::thread::id reader = std::this_thread::get_id();
        return [this, reader](void* address, std::size_t size) {
            otherThread = otherThread || std::this_thread::get_id() != reader;
            ranges.emplace_back(static_cast<const uint8_t*>(address), size);
            return true;
        };
    }
    std::size_t total() const {
        std::size_t sum = 0;
        for (const auto& range : ranges) sum += range.second;
        return sum;
    }
    // Each range continues the one before it.
    bool contiguous() const {
        for (std::size_t i = 1; i < ranges.size(); ++i) {
            if (ranges[i].first != ranges[i - 1].first + ranges[i - 1].second) return false;
        }
        return true;
    }
};

Reading readAllPreparing(const std::string& archive, Preparations& preparations) {
    SevenZipReader reader(std::make_unique<MemoryArchiveInput>(archive.data(), archive.size()), nullptr,
                          preparations.hook());
    return readEntries(reader);
}

}  // namespace

// The dictionary of the stream decoded on its own thread is prepared by the reading thread,
// in order, ahead of the decoder; a dictionary the archive declares but never fills is
// prepared no further than a few MiB beyond what was decoded.
TEST(SevenZipReaderTest, TheDecodingThreadsDictionaryIsPreparedAheadOfItWithinBounds) {
    TestFolder folder;
    Preparations packed;
    const Reading reading = readAllPreparing(packMachineCode(folder, "strongest", {"-mx=9"}), packed);
    EXPECT_EQ(reading.error, SevenZipError::None) << reading.detail;
    EXPECT_TRUE(sorted(reading.contents) == machineCodeContents());
    EXPECT_FALSE(packed.ranges.empty());
    EXPECT_TRUE(packed.contiguous());
    EXPECT_FALSE(packed.otherThread);
    // The main stream's dictionary: no larger than the 6 MiB the packer's level declares.
    EXPECT_LE(packed.total(), std::size_t{6} << 20);

    // 2 MiB where 64 MiB are declared, with a dictionary as large: uncompressed LZMA2 chunks,
    // without the end marker that would show them to be all the stream holds.
    std::string stream;
    for (int chunk = 0; chunk < 32; ++chunk) {
        stream +=
            byte(chunk == 0 ? 0x01 : 0x02) + byte(0xFF) + byte(0xFF) + std::string(65536, static_cast<char>(chunk));
    }
    Header header;
    header.packed = stream;
    header.packInfo = byte(0x06) + number(0) + number(1) + byte(0x09) + number(stream.size()) + kEnd;
    header.coders = number(1) + byte(0x21) + byte(0x21) + number(1) + byte(28);
    header.unpackSizes = number(64u << 20);
    Preparations declared;
    const Reading lie = readAllPreparing(header.archive(), declared);
    EXPECT_EQ(lie.error, SevenZipError::InputEnd) << lie.detail;
    EXPECT_FALSE(declared.ranges.empty());
    EXPECT_TRUE(declared.contiguous());
    EXPECT_LE(declared.total(), std::size_t{8} << 20);
}

// A stream that does not compress is stored in uncompressed chunks, which nothing copies back
// from the dictionary: it decodes with one chunk's dictionary, whatever it declares, and no
// dictionary is prepared. One that goes on with a compressed chunk matching data stored far
// back keeps the dictionary it declares, and decodes whole.
TEST(SevenZipReaderTest, OnlyAStreamOfStoredChunksAloneDecodesWithoutItsDeclaredDictionary) {
    TestFolder folder;
    std::uint64_t state = 86;
    std::string noise(1u << 20, '\0');
    for (char& c : noise) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        c = static_cast<char>(state >> 56);
    }
    struct Case {
        const char* name;
        std::string content;
        bool prepared;
    };
    // The repeat lies 1 MiB back: beyond one chunk's dictionary, within the declared 16 MiB.
    const Case cases[] = {
        {"stored", noise, false},
        {"stored-then-repeated", noise + noise, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string archive = folder / (std::string(c.name) + ".7z");
        platform::ProgramRun run;
        ASSERT_FALSE(platform::runProgram({"7zz", "a", "-t7z", "-bd", "-m0=lzma2:d=16m", archive,
                                           folder.write(std::string(c.name) + "/data", c.content)},
                                          run));
        ASSERT_EQ(run.exitStatus, 0);
        Preparations preparations;
        const Reading reading = readAllPreparing(testing_support::fileContent(archive), preparations);
        EXPECT_EQ(reading.error, SevenZipError::None) << reading.detail;
        ASSERT_EQ(reading.contents.size(), 1u);
        EXPECT_TRUE(reading.contents[0] == c.content);
        EXPECT_EQ(!preparations.ranges.empty(), c.prepared);
    }

    // 2 MiB in stored chunks of 256 bytes: not scanned to its end, one read for each chunk; it
    // decodes whole with the dictionary it declares.
    std::string stream;
    for (std::size_t at = 0; at < 2u << 20; at += 256) {
        stream += byte(at == 0 ? 0x01 : 0x02) + byte(0x00) + byte(0xFF) + noise.substr(at % noise.size(), 256);
    }
    stream += kEnd;
    Header header;
    header.packed = stream;
    header.packInfo = byte(0x06) + number(0) + number(1) + byte(0x09) + number(stream.size()) + kEnd;
    header.coders = number(1) + byte(0x21) + byte(0x21) + number(1) + byte(28);
    header.unpackSizes = number(2u << 20);
    Preparations small;
    const Reading reading = readAllPreparing(header.archive(), small);
    EXPECT_EQ(reading.error, SevenZipError::None) << reading.detail;
    EXPECT_FALSE(small.ranges.empty());
}
