/*
 * Feeds archives to SevenZipReader from memory and compares the error, its detail and the unpacked
 * contents with what is expected. Malformed archives are put together byte by byte from the parts
 * of Header, while the tests of cancelling and of the converters have the 7zz program pack real
 * files. Each test ends up in readAll, which keeps the order of calls: open, then next for an
 * entry, then readBlock until it no longer answers Ready, then next again.
 */
#include "products/web-installer/common/SevenZip/SevenZipReader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/testing/MeasuredRun.h"
#include "tests/platform/support/TestEnvironment.h"
#include "products/web-installer/common/SevenZip/MemoryArchiveInput.h"
#include "tests/support/SevenZipArchiveWriter.h"

using namespace sevenzip_testing;
using testing_support::TestFolder;

namespace {

// Built with a count because the literal "\0" would convert to an empty string and the byte would
// drop out. It closes sections and also serves as the zero byte ahead of the names and attributes.
const std::string kEnd(1, '\0');

std::string byte(unsigned value) { return std::string(1, static_cast<char>(value)); }

// The size counts one byte more than the names, since the zero byte in front of them belongs to
// the property. For {"a"} that is 2 bytes of UTF-16, 2 of terminator and 1 more, so 5.
std::string namesProperty(const std::vector<std::string>& names) {
    std::string data;
    for (const std::string& name : names) data += utf16(name) + std::string(2, '\0');
    return byte(0x11) + number(data.size() + 1) + kEnd + data;
}

// Here the two leading bytes are already part of data, so the size needs no addition: one
// attribute gives 2 + 4 = 6.
std::string attributesProperty(const std::vector<uint32_t>& attributes) {
    std::string data = byte(1) + kEnd;
    for (uint32_t value : attributes) data += littleEndian(value, 4);
    return byte(0x15) + number(data.size()) + data;
}

// A plain header over one folder, each part replaceable: by default one stored stream
// ("hello") for one entry "a".
struct Header {
    // The length of this string is stated again in packInfo and, as the stream is only stored, in
    // unpackSizes. Nothing keeps the three in step, so a case that changes one and wants an honest
    // archive must change the others.
    std::string packed = "hello";
    // Position 0, one packed stream, 5 bytes long. The cases about data past the end overstate the
    // position or the size in this same layout.
    std::string packInfo = byte(0x06) + number(0) + number(1) + byte(0x09) + number(5) + kEnd;
    std::string folderCount = number(1);
    // One coder: the low digit of its first byte is the length of the method id that follows, here
    // the single byte 0x00 for stored data.
    std::string coders = number(1) + byte(0x01) + byte(0x00);
    std::string unpackSizes = number(5);
    // Left empty, the folder holds a single stream as long as the folder itself.
    std::string subStreams;
    std::string files = byte(0x05) + number(1) + namesProperty({"a"});

    // The sections must come in this order, each closed by its own zero byte, and the last one
    // closes the whole. A packed header has the same layout behind 0x17, so one case below reuses
    // it there.
    std::string streamsInfo() const {
        return packInfo + byte(0x07) + byte(0x0B) + folderCount + kEnd + coders + byte(0x0C) + unpackSizes + kEnd +
               subStreams + kEnd;
    }
    // The first closing byte ends the list of entries, the second the header. In
    // "property-past-its-end" these two are all that follows a claim of 1000 bytes.
    std::string bytes() const { return byte(0x01) + byte(0x04) + streamsInfo() + files + kEnd + kEnd; }
    // The qualified name is needed because this member hides the function it calls.
    std::string archive() const { return sevenzip_testing::archive(packed, bytes()); }
};

struct Reading {
    SevenZipError error = SevenZipError::None;
    std::string detail;
    std::vector<std::string> contents;
};

// The archive has to stay alive for the whole call, as the input is given a pointer to its bytes.
// A null cancel means that nothing is polled by the test.
Reading readAll(const std::string& archive, std::function<int()> cancel = nullptr) {
    Reading reading;
    SevenZipReader reader(std::make_unique<MemoryArchiveInput>(archive.data(), archive.size()), std::move(cancel));
    SevenZipReader::Entry entry;
    // A failed open is turned into a failed step, so the loop is skipped and the reader's error is
    // still collected below.
    SevenZipReader::Step step = reader.open() ? reader.next(entry) : SevenZipReader::Step::Failed;
    while (step == SevenZipReader::Step::Ready) {
        // A link's target counts as its content, which lets links and files be compared in one
        // list.
        std::string content = entry.linkTarget;
        const void* data = nullptr;
        std::size_t size = 0;
        while ((step = reader.readBlock(data, size)) == SevenZipReader::Step::Ready) {
            content.append(static_cast<const char*>(data), size);
        }
        // Leaving here drops the partial content, so contents lists only entries that were read to
        // their end.
        if (step == SevenZipReader::Step::Failed) break;
        reading.contents.push_back(content);
        step = reader.next(entry);
    }
    reading.error = reader.error();
    reading.detail = reader.detail();
    return reading;
}

// An LZMA2 stream holding "hello" in one uncompressed chunk.
const std::string kLzma2Hello = std::string("\x01\x00\x04", 3) + "hello" + kEnd;

// A packed header whose packed data is the packed header itself: unpacked, it is the same
// again, for ever.
std::string headerPackedInItself() {
    std::string header;
    // The header states its own length twice, so the length is searched for by repetition. The
    // first guess of 20 gives 18 bytes; the second round states 18, is 18 bytes long again and
    // ends the loop. The start value 1 only lets the first round run.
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
    // The change is captured by value because the maker is called long after this lambda has
    // returned. Every call starts from a fresh Header, so no case sees another's change.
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
        {"entries-without-names", with([](Header& h) { h.files = byte(0x05) + number(1); }), SevenZipError::Archive, ""},
        {"more-entries-than-names", with([](Header& h) { h.files = byte(0x05) + number(3) + namesProperty({"a"}); }),
         SevenZipError::Archive, ""},
        {"too-many-folders", with([](Header& h) { h.folderCount = number(1ull << 40); }), SevenZipError::Archive, ""},
        {"packed-data-past-the-end",
         with([](Header& h) { h.packInfo = byte(0x06) + number(0) + number(1) + byte(0x09) + number(1000) + kEnd; }),
         SevenZipError::InputEnd, ""},
        {"pack-position-past-the-end",
         with([](Header& h) { h.packInfo = byte(0x06) + number(1ull << 50) + number(1) + byte(0x09) + number(5) + kEnd; }),
         SevenZipError::InputEnd, ""},
        {"too-many-coders", with([](Header& h) { h.coders = number(100) + byte(0x01) + byte(0x00); }),
         SevenZipError::Unsupported, ""},
        {"coder-feeding-itself",
         with([](Header& h) {
             // The last two numbers join input 0 to output 0, both of the first coder, which
             // leaves the second one unconnected. Two coders also need two unpacked sizes.
             h.coders = number(2) + byte(0x01) + byte(0x00) + byte(0x01) + byte(0x00) + number(0) + number(0);
             h.unpackSizes = number(5) + number(5);
         }),
         SevenZipError::Archive, "one tree"},
        {"bind-pair-out-of-range",
         with([](Header& h) {
             // Two coders with one input each have the inputs 0 and 1, so there is no input 5 to
             // bind.
             h.coders = number(2) + byte(0x01) + byte(0x00) + byte(0x01) + byte(0x00) + number(5) + number(0);
             h.unpackSizes = number(5) + number(5);
         }),
         SevenZipError::Archive, ""},
        {"coder-with-two-outputs",
         with([](Header& h) {
             h.coders = number(1) + byte(0x11) + byte(0x00) + number(2) + number(2) + number(1) + number(1);
             h.unpackSizes = number(5) + number(5);
         }),
         SevenZipError::Unsupported, ""},
        {"unknown-method", with([](Header& h) { h.coders = number(1) + byte(0x01) + byte(0x7F); }),
         SevenZipError::Unsupported, "0x7F"},
        {"encryption", with([](Header& h) { h.coders = number(1) + byte(0x04) + "\x06\xF1\x07\x01"; }),
         SevenZipError::Unsupported, "7zAES"},
        {"lzma-properties-beyond-liblzma",
         with([](Header& h) { h.coders = number(1) + byte(0x23) + "\x03\x01\x01" + number(5) + byte(13) + littleEndian(4096, 4); }),
         SevenZipError::Unsupported, "LZMA"},
        {"substreams-larger-than-their-folder",
         with([](Header& h) {
             // Only the first of the two sizes is written; the second is what remains of the
             // folder, and 5 - 10 would fall below zero.
             h.subStreams = byte(0x08) + byte(0x0D) + number(2) + byte(0x09) + number(10) + kEnd;
             h.files = byte(0x05) + number(2) + namesProperty({"a", "b"});
         }),
         SevenZipError::Archive, ""},
        {"more-entries-with-data-than-streams",
         with([](Header& h) { h.files = byte(0x05) + number(2) + namesProperty({"a", "b"}); }), SevenZipError::Archive, ""},
        {"streams-without-entries",
         with([](Header& h) { h.subStreams = byte(0x08) + byte(0x0D) + number(2) + byte(0x09) + number(2) + kEnd; }),
         SevenZipError::Archive, ""},
        {"name-not-utf16",
         with([](Header& h) {
             // The bytes 00 D8 are the unit 0xD800, the first half of a surrogate pair, and the
             // terminator follows where the second half belongs.
             h.files = byte(0x05) + number(1) + byte(0x11) + number(5) + kEnd + std::string("\x00\xD8\x00\x00", 4);
         }),
         SevenZipError::Data, ""},
        {"property-past-its-end",
         with([](Header& h) { h.files = byte(0x05) + number(1) + namesProperty({"a"}) + byte(0x19) + number(1000); }),
         SevenZipError::Archive, ""},
        {"header-past-the-end",
         [] {
             std::string bytes = Header().archive();
             // Offset 5, just behind "hello", a size of 2^40 and a checksum: 8 + 8 + 4 are the 20
             // bytes replaced at 12.
             const std::string startHeader = littleEndian(5, 8) + littleEndian(1ull << 40, 8) + littleEndian(0, 4);
             bytes.replace(12, 20, startHeader);
             // The checksum at 8 covers the start header. Without a matching one the archive would
             // count as damaged before its claimed size is looked at.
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
             // Five stored bytes claim to unpack to 2^30, and the refusal has to be about memory
             // rather than about the data.
             packed.unpackSizes = number(1ull << 30);
             return archive(packed.packed, byte(0x17) + packed.streamsInfo());
         },
         SevenZipError::Memory, ""},
        {"packed-header-packed-in-itself", headerPackedInItself, SevenZipError::Archive, "too many times"},
        {"huge-dictionary-for-little-data",
         with([](Header& h) {
             h.packed = kLzma2Hello;
             h.packInfo = byte(0x06) + number(0) + number(1) + byte(0x09) + number(kLzma2Hello.size()) + kEnd;
             // The last byte, 40, states the largest dictionary LZMA2 knows, just under 4 GiB. The
             // folder still unpacks to 5 bytes, so this has to be read and not refused.
             h.coders = number(1) + byte(0x21) + byte(0x21) + number(1) + byte(40);
         }),
         SevenZipError::None, ""},
        {"decoder-above-the-memory-limit",
         with([](Header& h) {
             h.packed = kLzma2Hello;
             h.packInfo = byte(0x06) + number(0) + number(1) + byte(0x09) + number(kLzma2Hello.size()) + kEnd;
             h.coders = number(1) + byte(0x21) + byte(0x21) + number(1) + byte(40);
             // The one difference from the case before: with 3 GiB claimed as output, the same
             // dictionary must be refused.
             h.unpackSizes = number(3ull << 30);
         }),
         SevenZipError::Memory, "MiB"},
        {"link-target-too-long",
         with([](Header& h) {
             h.packed = std::string(5000, 'x');
             h.packInfo = byte(0x06) + number(0) + number(1) + byte(0x09) + number(5000) + kEnd;
             h.unpackSizes = number(5000);
             // The upper half of the attributes, 0xA1FF, is the Unix mode 0120777 of a symbolic
             // link, which makes the 5000 bytes a link target.
             h.files = byte(0x05) + number(1) + namesProperty({"l"}) + attributesProperty({0xA1FF8020u});
         }),
         SevenZipError::Archive, "link target"},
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

// With -mhc=on the header itself is packed, so there is decoding to interrupt before any entry is
// known. The poll returns its own count, so its first answer is already 1, a stop, and a count
// still at 1 shows that it was not asked again.
TEST(SevenZipReaderTest, ACancelStopsTheDecodingOfAPackedHeader) {
    TestFolder folder;
    folder.write("source/a.txt", std::string(10000, 'a'));
    const std::string archive = folder / "packed-header.7z";
    platform::ProgramRun packed;
    ASSERT_FALSE(platform::runProgram({"7zz", "a", "-t7z", "-bd", "-mhc=on", archive, folder / "source/a.txt"}, packed));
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
    // Real machine code gives the converters opcodes to work on ahead of the tail.
    const std::string code = testing_support::fileContent("/bin/ls").substr(0, 20000);
    // A whole x86 call is 0xE8 and four bytes; the first four tails stop after 0, 1, 3 and 4 of
    // them.
    const std::string tails[] = {"\xE8", "\xE8\x01", "\xE8\x01\x02\x03", "\xE8\x01\x02\x03\x04", "\x0F\x85",
                                 std::string("\xE9\x00\x00\x00\x00\xE8", 6), "\xEF\x00\x00", "\xEF\x00\x00\x10",
                                 std::string("\x17\x05\x00\x00\x13\x05\x05", 7), std::string("\x17\x05\x00\x00\x13\x05\x05\x00", 8)};
    for (const char* filter : {"-mf=BCJ2", "-mf=RISCV"}) {
        for (const std::string& tail : tails) {
            SCOPED_TRACE(std::string(filter) + " tail of " + std::to_string(tail.size()));
            const std::string content = code + tail;
            folder.write("tail", content);
            const std::string archive = folder / "tail.7z";
            // The command "a" updates an archive that is already there, so each round has to begin
            // without one.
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
