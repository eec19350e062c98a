#include "products/web-installer/Engine/ZipUtils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/platform/system/support/TestEnvironment.h"
#include "tests/platform/system/support/TmpfsMount.h"
#include "tests/products/web-installer/Engine/support/Archives.h"
#include "tests/support/LogCapture.h"

namespace fs = std::filesystem;
using archive_support::Item;
using testing_support::TestFolder;

namespace {

struct ErrorReport {
    int code;
    int systemError;
    std::string message;
};

// What one un7zip call reported.
struct Outcome {
    bool succeeded = false;
    std::vector<ErrorReport> errors;
    std::vector<int> progress;
};

Outcome extract(const std::string& archive, const std::string& destination,
                const ZipUtils::CancelPoll& cancel = nullptr, std::vector<int>* progressSink = nullptr) {
    Outcome outcome;
    auto progress = [&](int size) {
        outcome.progress.push_back(size);
        if (progressSink) progressSink->push_back(size);
    };
    outcome.succeeded = ZipUtils::un7zip(archive, destination, progress, cancel,
                                         [&](int code, int systemError, const std::string& message) {
                                             outcome.errors.push_back({code, systemError, message});
                                         });
    return outcome;
}

std::string repeatedText(std::size_t size) {
    std::string text;
    text.reserve(size + 64);
    for (int line = 0; text.size() < size; ++line) {
        text += "line " + std::to_string(line) + " of a compressible resource file\n";
    }
    text.resize(size);
    return text;
}

// Bytes that do not compress.
std::string noise(std::size_t size, uint32_t seed) {
    std::string bytes(size, '\0');
    uint32_t state = seed;
    for (char& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

class ZipUtilsTest : public ::testing::Test {
protected:
    // Writes the files and links below `source` (made fresh) and packs them with 7zz.
    std::string packTree(const std::string& name, const std::map<std::string, std::string>& files,
                         const std::map<std::string, std::string>& links, const std::vector<std::string>& switches) {
        const std::string source = mFolder / (name + "-source");
        fs::create_directories(source);
        for (const auto& [path, content] : files) mFolder.write(name + "-source/" + path, content);
        for (const auto& [path, target] : links) {
            fs::create_directories(fs::path(source + "/" + path).parent_path());
            fs::create_symlink(target, source + "/" + path);
        }
        const std::string archive = mFolder / (name + ".7z");
        EXPECT_TRUE(archive_support::pack(archive, source, switches)) << name;
        return archive;
    }

    TestFolder mFolder;
    testsupport::LogCapture mLog;
};

// An application bundle as the installer receives it: executables, a framework with its
// version links, resources (one with a mode that must not survive), an empty file, a
// non-ASCII name and an empty folder.
struct AppTree {
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> links;
    std::vector<std::string> folders;

    AppTree() {
        files["Halvo.app/Contents/MacOS/Halvo"] = testing_support::fileContent("/bin/ls");
        files["Halvo.app/Contents/Frameworks/Core.framework/Versions/A/Core"] =
            testing_support::fileContent("/bin/true");
        files["Halvo.app/Contents/Resources/strings.txt"] = repeatedText(64 * 1024);
        files["Halvo.app/Contents/Resources/script.sh"] = "#!/bin/sh\necho not executable after unpacking\n";
        files["Halvo.app/Contents/Resources/empty"] = "";
        files["Halvo.app/Contents/Resources/\xC3\xBCn\xC3\xAF c\xC3\xB6\x64\x65.txt"] = "\xC3\xA9";
        files["Contents/MacOS/top"] = "a top-level Contents folder is not a bundle's";
        links["Halvo.app/Contents/Frameworks/Core.framework/Versions/Current"] = "A";
        links["Halvo.app/Contents/Frameworks/Core.framework/Core"] = "Versions/Current/Core";
        links["Halvo.app/Contents/MacOS/libcore"] = "../Frameworks/Core.framework/Core";
        folders.push_back("Halvo.app/Contents/Resources/Empty Folder");
    }

    std::vector<int> sizes() const {
        std::vector<int> all;
        for (const auto& entry : files) all.push_back(static_cast<int>(entry.second.size()));
        for (const auto& entry : links) all.push_back(static_cast<int>(entry.second.size()));
        std::sort(all.begin(), all.end());
        return all;
    }

    // Every path that must exist after unpacking, folders included.
    std::set<std::string> paths() const {
        std::set<std::string> all;
        auto addWithParents = [&](std::string path) {
            for (;;) {
                all.insert(path);
                std::size_t slash = path.rfind('/');
                if (slash == std::string::npos) break;
                path.resize(slash);
            }
        };
        for (const auto& entry : files) addWithParents(entry.first);
        for (const auto& entry : links) addWithParents(entry.first);
        for (const auto& folder : folders) addWithParents(folder);
        return all;
    }
};

std::set<std::string> listTree(const std::string& root) {
    std::set<std::string> found;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        found.insert(it->path().lexically_relative(root).string());
    }
    return found;
}

// Sets the process's umask for a test's length. Under 002 the packer's own extraction gives
// bundle code the 0775 that ours does, so the two can be compared mode for mode.
class ScopedUmask {
public:
    explicit ScopedUmask(mode_t mask) : mSaved(umask(mask)) {}
    ~ScopedUmask() { umask(mSaved); }

private:
    mode_t mSaved;
};

// How one extracted tree looks: every path with its kind, mode and content (a link's
// target), links not followed.
std::map<std::string, std::string> describeTree(const std::string& root) {
    std::map<std::string, std::string> described;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string full = it->path().string();
        const std::string relative = it->path().lexically_relative(root).string();
        char mode[16];
        std::snprintf(mode, sizeof mode, "%04o", archive_support::modeOf(full));
        if (it->is_symlink()) {
            described[relative] = "link -> " + fs::read_symlink(full).string();
        } else if (it->is_directory()) {
            described[relative] = std::string("folder ") + mode;
        } else {
            described[relative] = std::string("file ") + mode + " " + testing_support::fileContent(full);
        }
    }
    return described;
}

// Puts the tree on disk with the modes the extraction gives (bundle code 0775, other files
// 0666 and folders 0777 less the umask), so that the packer stores those.
void writeTree(const std::string& root, const AppTree& tree) {
    const unsigned mask = archive_support::currentUmask();
    fs::create_directories(root);
    for (const auto& folder : tree.folders) fs::create_directories(root + "/" + folder);
    for (const auto& [path, content] : tree.files) {
        const std::string full = root + "/" + path;
        fs::create_directories(fs::path(full).parent_path());
        std::ofstream(full, std::ios::binary) << content;
        const bool bundleCode = path.find("/Contents/MacOS/") != std::string::npos ||
                                path.find("/Contents/Frameworks/") != std::string::npos;
        fs::permissions(full, static_cast<fs::perms>(bundleCode ? 0775 : 0666 & ~mask));
    }
    for (const auto& [path, target] : tree.links) {
        fs::create_directories(fs::path(root + "/" + path).parent_path());
        fs::create_symlink(target, root + "/" + path);
    }
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory() && !it->is_symlink()) fs::permissions(it->path(), static_cast<fs::perms>(0777 & ~mask));
    }
}

// Machine code of another architecture, as Debian's cross libraries ship it.
std::string aarch64Library(const std::string& name) {
    return testing_support::fileContent("/usr/aarch64-linux-gnu/lib/" + name);
}

// RISC-V code in the shapes its branch converter looks for: calls through JAL x1 and x5,
// AUIPC pairs, AUIPC with rd x2 that only looks like the converter's own pair form, landing
// pads, jumps that stay relative and compressed instructions between them.
std::string riscvCode(std::size_t size, uint32_t seed) {
    std::string code;
    uint32_t state = seed;
    auto next = [&] {
        state = state * 1664525u + 1013904223u;
        return state;
    };
    auto put32 = [&](uint32_t instruction) {
        for (int i = 0; i < 4; ++i) code += static_cast<char>(instruction >> (8 * i));
    };
    while (code.size() < size) {
        const uint32_t random = next();
        const uint32_t rd = 1 + (random >> 27) % 31;
        switch (random % 8) {
            case 0: put32((next() & 0xFFFFF000) | (1u << 7) | 0x6F); break;  // JAL ra
            case 1: put32((next() & 0xFFFFF000) | (5u << 7) | 0x6F); break;  // JAL t0
            case 2: put32((next() & 0xFFFFF000) | 0x6F); break;              // JAL zero
            case 3:                                                          // AUIPC + ADDI
                put32((next() & 0xFFFFF000) | (rd << 7) | 0x17);
                put32((next() & 0xFFF00000) | (rd << 15) | (rd << 7) | 0x13);
                break;
            case 4:  // AUIPC + JALR
                put32((next() & 0xFFFFF000) | (6u << 7) | 0x17);
                put32((next() & 0xFFF00000) | (6u << 15) | 0x67);
                break;
            case 5:
                put32((next() & 0xFFFFF000) | (2u << 7) | 0x17);
                put32(next());
                break;                                           // AUIPC sp
            case 6: put32((next() & 0xFFFFF000) | 0x17); break;  // landing pad
            default:
                code += static_cast<char>(next() & 0xFC);
                code += static_cast<char>(next());
                break;
        }
    }
    code.resize(size);
    return code;
}

// Every method and filter the packer offers that the reader decodes, solid and not, with a
// packed header and a plain one: each tree unpacked exactly as the packer's own extraction
// unpacks it, byte for byte and mode for mode, and counted from the header alone.
TEST_F(ZipUtilsTest, UnpacksEveryMethodAsThePackerDoes) {
    const ScopedUmask umaskForComparison(002);
    struct Case {
        const char* name;
        std::vector<std::string> switches;
        const char* method;  // what the packer's listing must show
    };
    const Case cases[] = {
        {"copy", {"-m0=Copy", "-mf=off"}, "Method = Copy"},
        {"lzma", {"-m0=LZMA", "-mf=off"}, "Method = LZMA:"},
        {"lzma2-solid", {"-m0=LZMA2", "-mf=off", "-ms=on"}, "Method = LZMA2:"},
        {"lzma2-non-solid", {"-m0=LZMA2", "-mf=off", "-ms=off"}, "Method = LZMA2:"},
        {"plain-header", {"-mhc=off"}, "Method = "},
        {"bcj", {"-m0=LZMA2", "-mf=BCJ"}, "BCJ LZMA2"},
        {"bcj-lzma", {"-m0=LZMA", "-mf=BCJ"}, "BCJ LZMA:"},
        {"bcj2", {"-mf=BCJ2"}, "BCJ2 LZMA2"},
        {"bcj2-lzma", {"-m0=LZMA", "-mf=BCJ2"}, "BCJ2 LZMA:"},
        {"arm", {"-mf=ARM"}, "ARM LZMA2"},
        {"armt", {"-mf=ARMT"}, "ARMT LZMA2"},
        {"arm64", {"-mf=ARM64"}, "ARM64 LZMA2"},
        {"ppc", {"-mf=PPC"}, "PPC LZMA2"},
        {"sparc", {"-mf=SPARC"}, "SPARC LZMA2"},
        {"ia64", {"-mf=IA64"}, "IA64 LZMA2"},
        {"riscv", {"-mf=RISCV"}, "RISCV LZMA2"},
        {"delta", {"-mf=Delta:4"}, "Delta:4 LZMA2"},
        {"bcj-over-copy", {"-m0=Copy", "-mf=BCJ"}, "BCJ Copy"},
        {"delta-over-copy", {"-m0=Copy", "-mf=Delta:2"}, "Delta:2 Copy"},
        {"riscv-over-copy", {"-m0=Copy", "-mf=RISCV"}, "RISCV Copy"},
        {"two-filters", {"-mf=ARM64", "-m1=LZMA2", "-m2=Delta:2"}, "Method = Delta ARM64 LZMA2"},
    };
    AppTree tree;
    tree.files["Halvo.app/Contents/Frameworks/Riscv.framework/Versions/A/Riscv"] = riscvCode(32 * 1024, 5);
    tree.files["Halvo.app/Contents/Resources/noise.bin"] = noise(16 * 1024, 9);
    const std::string source = mFolder / "source";
    writeTree(source, tree);
    unsigned long long expectedTotal = 0;
    for (int size : tree.sizes()) expectedTotal += static_cast<unsigned long long>(size);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string archive = mFolder / (std::string(c.name) + ".7z");
        ASSERT_TRUE(archive_support::pack(archive, source, c.switches));
        EXPECT_THAT(archive_support::listing(archive), ::testing::HasSubstr(c.method));
        const std::string theirs = mFolder / (std::string(c.name) + "-7zz");
        ASSERT_TRUE(archive_support::unpackWithSevenZip(archive, theirs));
        const std::string ours = mFolder / (std::string(c.name) + "-out/inner");

        Outcome outcome = extract(archive, ours);
        ASSERT_TRUE(outcome.succeeded);
        EXPECT_TRUE(outcome.errors.empty());
        EXPECT_EQ(describeTree(ours), describeTree(theirs));
        EXPECT_EQ(listTree(ours), tree.paths());
        std::vector<int> progress = outcome.progress;
        std::sort(progress.begin(), progress.end());
        EXPECT_EQ(progress, tree.sizes());

        unsigned long long total = 0;
        EXPECT_EQ(ZipUtils::numOfFilesEx(archive, total, [](int, int, const std::string&) { ADD_FAILURE(); }),
                  static_cast<int>(tree.files.size() + tree.links.size()));
        EXPECT_EQ(total, expectedTotal);
    }
}

// What a deployment gets from the packer at its default settings: it picks the branch
// converter from the executables it finds (ARM64 for aarch64 code, BCJ or BCJ2 for x86-64).
TEST_F(ZipUtilsTest, UnpacksDefaultArchivesOfRealExecutables) {
    const ScopedUmask umaskForComparison(002);
    AppTree aarch64;
    aarch64.files.clear();
    aarch64.links.clear();
    aarch64.folders.clear();
    aarch64.files["Halvo.app/Contents/Info.plist"] = "<plist><dict/></plist>\n";
    aarch64.files["Halvo.app/Contents/MacOS/ld-linux-aarch64.so.1"] = aarch64Library("ld-linux-aarch64.so.1");
    aarch64.files["Halvo.app/Contents/Frameworks/libm.so.6"] = aarch64Library("libm.so.6");
    aarch64.files["Halvo.app/Contents/Frameworks/libresolv.so.2"] = aarch64Library("libresolv.so.2");
    AppTree x86 = aarch64;
    x86.files.clear();
    x86.files["Halvo.app/Contents/Info.plist"] = "<plist><dict/></plist>\n";
    x86.files["Halvo.app/Contents/MacOS/Halvo"] = testing_support::fileContent("/bin/ls");
    x86.files["Halvo.app/Contents/Frameworks/cat"] = testing_support::fileContent("/bin/cat");
    x86.files["Halvo.app/Contents/Frameworks/sed"] = testing_support::fileContent("/bin/sed");
    ASSERT_FALSE(aarch64.files["Halvo.app/Contents/Frameworks/libm.so.6"].empty()) << "libc6-arm64-cross is missing";

    struct Case {
        const char* name;
        const AppTree* tree;
        std::vector<std::string> switches;
        const char* method;
    };
    const Case cases[] = {
        {"aarch64-mx5", &aarch64, {"-mx=5"}, "ARM64 LZMA2"},
        {"aarch64-mx9", &aarch64, {"-mx=9"}, "ARM64 LZMA2"},
        {"x86-64-mx5", &x86, {"-mx=5"}, "BCJ LZMA2"},
        {"x86-64-mx9", &x86, {"-mx=9"}, "BCJ2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string source = mFolder / (std::string(c.name) + "-source");
        writeTree(source, *c.tree);
        const std::string archive = mFolder / (std::string(c.name) + ".7z");
        ASSERT_TRUE(archive_support::pack(archive, source, c.switches));
        EXPECT_THAT(archive_support::listing(archive), ::testing::HasSubstr(c.method));
        const std::string theirs = mFolder / (std::string(c.name) + "-7zz");
        ASSERT_TRUE(archive_support::unpackWithSevenZip(archive, theirs));
        const std::string ours = mFolder / (std::string(c.name) + "-out");
        Outcome outcome = extract(archive, ours);
        ASSERT_TRUE(outcome.succeeded);
        EXPECT_EQ(describeTree(ours), describeTree(theirs));
    }
}

// Bundle code gets its executable bits, but never more than the user's umask lets any new
// file have: at 077 nothing is open to the group or to others.
TEST_F(ZipUtilsTest, ExecutablesKeepWithinTheUmask) {
    const ScopedUmask strict(077);
    const std::string archive = packTree("strict",
                                         {{"Halvo.app/Contents/MacOS/Halvo", testing_support::fileContent("/bin/true")},
                                          {"Halvo.app/Contents/Frameworks/libcore.so", "library"},
                                          {"Halvo.app/Contents/Resources/strings.txt", "strings"}},
                                         {}, {});
    const std::string out = mFolder / "strict-out";
    ASSERT_TRUE(extract(archive, out).succeeded);
    EXPECT_EQ(archive_support::modeOf(out + "/Halvo.app/Contents/MacOS/Halvo"), 0700);
    EXPECT_EQ(archive_support::modeOf(out + "/Halvo.app/Contents/Frameworks/libcore.so"), 0700);
    EXPECT_EQ(archive_support::modeOf(out + "/Halvo.app/Contents/Resources/strings.txt"), 0600);
    EXPECT_EQ(archive_support::modeOf(out + "/Halvo.app/Contents/MacOS"), 0700);

    const ScopedUmask usual(022);
    const std::string usualOut = mFolder / "usual-out";
    ASSERT_TRUE(extract(archive, usualOut).succeeded);
    EXPECT_EQ(archive_support::modeOf(usualOut + "/Halvo.app/Contents/MacOS/Halvo"), 0755);
    EXPECT_EQ(archive_support::modeOf(usualOut + "/Halvo.app/Contents/Resources/strings.txt"), 0644);
}

TEST_F(ZipUtilsTest, AnArchiveWithoutFilesHasNothingToUnpack) {
    // Written without entries, and made by the packer from an empty file and an empty folder.
    const std::string empty = mFolder / "empty.7z";
    ASSERT_TRUE(archive_support::write(empty, {}));
    const std::string source = mFolder.makeFolder("empties");
    fs::create_directories(source + "/folder");
    mFolder.write("empties/file", "");
    const std::string empties = mFolder / "empties.7z";
    ASSERT_TRUE(archive_support::pack(empties, source, {}));

    Outcome outcome = extract(empty, mFolder / "out-empty");
    EXPECT_TRUE(outcome.succeeded);
    EXPECT_TRUE(fs::is_empty(mFolder / "out-empty"));
    unsigned long long total = 7;
    EXPECT_EQ(ZipUtils::numOfFilesEx(empty, total, nullptr), 0);
    EXPECT_EQ(total, 0u);

    outcome = extract(empties, mFolder / "out-empties");
    EXPECT_TRUE(outcome.succeeded);
    EXPECT_EQ(listTree(mFolder / "out-empties"), (std::set<std::string>{"file", "folder"}));
    EXPECT_EQ(outcome.progress, std::vector<int>{0});
    EXPECT_EQ(ZipUtils::numOfFilesEx(empties, total, nullptr), 1);
    EXPECT_EQ(total, 0u);
}

// Methods outside the reader's list are found when the archive is opened, named in the
// message, and nothing is made; counting refuses them too.
TEST_F(ZipUtilsTest, UnsupportedMethodsFailBeforeAnythingIsMade) {
    struct Case {
        const char* name;
        std::vector<std::string> switches;
        const char* method;
    };
    const Case cases[] = {
        {"ppmd", {"-m0=PPMd"}, "PPMD"},
        {"deflate", {"-m0=Deflate"}, "Deflate"},
        {"bzip2", {"-m0=BZip2"}, "BZip2"},
        {"encrypted", {"-pSecret", "-mhe=off"}, "7zAES"},
        {"encrypted-header", {"-pSecret", "-mhe=on"}, "7zAES"},
    };
    const std::map<std::string, std::string> files = {{"a.txt", repeatedText(5000)}, {"b/c.txt", "c"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string archive = packTree(c.name, files, {}, c.switches);
        const std::string destination = mFolder / (std::string(c.name) + "-out");
        Outcome outcome = extract(archive, destination);
        EXPECT_FALSE(outcome.succeeded);
        ASSERT_EQ(outcome.errors.size(), 1u);
        EXPECT_EQ(outcome.errors[0].code, 4);
        EXPECT_THAT(outcome.errors[0].message, ::testing::HasSubstr(c.method));
        EXPECT_TRUE(fs::is_empty(destination));

        unsigned long long total = 0;
        std::vector<ErrorReport> errors;
        EXPECT_EQ(ZipUtils::numOfFilesEx(archive, total,
                                         [&](int code, int system, const std::string& message) {
                                             errors.push_back({code, system, message});
                                         }),
                  -1);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].code, 4);
        EXPECT_THAT(errors[0].message, ::testing::HasSubstr(c.method));
    }
}

// Counting needs the header only: an archive whose packed data is damaged (links in it
// included, whose targets are data) still counts, though it cannot be unpacked.
TEST_F(ZipUtilsTest, CountingReadsOnlyTheHeader) {
    const std::string archive = packTree("count", {{"a.txt", repeatedText(200000)}, {"b.bin", noise(100000, 4)}},
                                         {{"l", "a.txt"}}, {"-m0=LZMA2"});
    archive_support::flipBytes(archive, 32 + 1000, 4000);
    unsigned long long total = 0;
    EXPECT_EQ(ZipUtils::numOfFilesEx(archive, total, [](int, int, const std::string&) { ADD_FAILURE(); }), 3);
    EXPECT_EQ(total, 300005u);
    EXPECT_FALSE(extract(archive, mFolder / "out").succeeded);

    // The header itself is packed: its decoding hears a cancel.
    std::vector<int> codes;
    EXPECT_EQ(ZipUtils::numOfFilesEx(
                  archive, total, [&](int code, int, const std::string&) { codes.push_back(code); }, [] { return 1; }),
              -1);
    EXPECT_EQ(codes, std::vector<int>{18});
}

// The extraction's progress as a share of the archive read: there from the first moment,
// rising, and near the archive's size at the end.
TEST_F(ZipUtilsTest, ArchiveProgressRisesFromTheFirstMomentToTheEnd) {
    const std::string archive =
        packTree("progress", {{"a.txt", repeatedText(3u << 20)}, {"b.bin", noise(2u << 20, 8)}, {"c.txt", "c"}}, {},
                 {"-ms=off"});
    const uint64_t archiveSize = fs::file_size(archive);
    std::vector<std::pair<uint64_t, uint64_t>> reports;
    std::vector<std::size_t> reportsBeforeEntry;
    const bool ok = ZipUtils::un7zip(
        archive, mFolder / "out", [&](int) { reportsBeforeEntry.push_back(reports.size()); }, nullptr,
        [](int, int, const std::string&) { ADD_FAILURE(); },
        [&](uint64_t read, uint64_t size) { reports.emplace_back(read, size); });
    ASSERT_TRUE(ok);
    ASSERT_GE(reports.size(), 4u);
    ASSERT_EQ(reportsBeforeEntry.size(), 3u);
    EXPECT_GE(reportsBeforeEntry[0], 1u) << "the header's reading is reported before the first entry";
    for (std::size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(reports[i].second, archiveSize);
        EXPECT_LE(reports[i].first, archiveSize);
        if (i > 0) {
            EXPECT_GT(reports[i].first, reports[i - 1].first);
        }
    }
    EXPECT_GE(reports.back().first, archiveSize * 9 / 10);
}

TEST_F(ZipUtilsTest, CountsFilesAndLogsTheirTotalSize) {
    const std::string archive = mFolder / "count.7z";
    ASSERT_TRUE(archive_support::write(
        archive, {archive_support::folder("d"), archive_support::file("d/a", "12345"), archive_support::file("b", ""),
                  archive_support::file("c", std::string(1000, 'c'))}));
    unsigned long long total = 0;
    EXPECT_EQ(ZipUtils::numOfFilesEx(archive, total, nullptr), 3);
    EXPECT_EQ(total, 1005u);
    EXPECT_THAT(mLog.messagesWith("Total size"), ::testing::Contains("Total size1005"));
}

// Names and links that would put something outside the destination, alone or by combining
// links made earlier in the same archive.
TEST_F(ZipUtilsTest, RefusesEveryWayOutOfTheDestination) {
    using archive_support::file;
    using archive_support::link;
    const std::string outside = mFolder / "outside";
    // A folder below a link is never made: the extraction never goes through one.
    const std::string folderThroughALink =
        "SZ_ERROR_FAIL happened when trying to make folder: " + mFolder / "dest/inner/";
    struct Case {
        const char* name;
        std::vector<Item> items;
        std::string message;
        // Relative to the test folder; none may exist afterwards.
        std::vector<std::string> absent;
    };
    const Case cases[] = {
        {"parent-component",
         {file("ok.txt", "ok"), file("../x", "evil"), file("late.txt", "late")},
         "",
         {"dest/x", "dest/inner/late.txt"}},
        {"absolute-name", {file(outside + "/x", "evil")}, "", {"outside/x"}},
        {"link-climbs-out", {link("d/l", "../../.."), archive_support::folder("d")}, "", {"dest/inner/d/l"}},
        {"absolute-link", {link("etc", "/etc")}, "", {"dest/inner/etc"}},
        // "a" is the destination itself; "a/b" would be its parent, and "a/b/x" a file there.
        {"link-chain",
         {link("a", "."), link("a/b", ".."), file("a/b/x", "evil")},
         folderThroughALink + "a",
         {"dest/x", "dest/inner/b"}},
        // Harmless while "x" is missing, but "x" -> "." turns "d/up" into the parent.
        {"climb-past-a-later-link", {link("d/up", "../x/.."), link("x", ".")}, "", {"dest/inner/d/up"}},
        // Harmless while "x" leads to d/e, but not once "x" is replaced.
        {"climb-past-a-replaced-link",
         {file("d/e/keep", "k"), link("x", "d/e"), link("y", "x/.."), link("x", ".")},
         "",
         {"dest/inner/y"}},
        {"file-through-a-link",
         {file("d/keep", "k"), link("l", "d"), file("l/f", "evil")},
         folderThroughALink + "l",
         {"dest/inner/d/f"}},
        {"file-over-a-link",
         {link("l", "t"), file("l", "evil")},
         "SZ_ERROR_FAIL happened when trying to open output file: l",
         {"dest/inner/t"}},
        // Judged whole, "../..\0x" climbs one folder from "app" and names "..\0x" there; made,
        // it would be "app/up" -> "../..", the folder above the destination.
        {"link-target-with-a-nul",
         {link("app/up", std::string("../..\0x", 7))},
         "Error happened during SzArEx_Extract: 11",
         {"dest/inner/app"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(mFolder / "dest");
        const std::string archive = mFolder / (std::string(c.name) + ".7z");
        ASSERT_TRUE(archive_support::write(archive, c.items));

        Outcome outcome = extract(archive, mFolder / "dest/inner");
        EXPECT_FALSE(outcome.succeeded);
        ASSERT_EQ(outcome.errors.size(), 1u);
        EXPECT_EQ(outcome.errors[0].code, 11);
        EXPECT_EQ(outcome.errors[0].message, c.message);
        if (c.message.rfind(folderThroughALink, 0) == 0) {
            EXPECT_EQ(outcome.errors[0].systemError, ELOOP);
        }
        for (const auto& path : c.absent) EXPECT_FALSE(archive_support::present(mFolder / path)) << path;
    }
}

TEST_F(ZipUtilsTest, ALinkReplacesWhatAnEarlierEntryLeftAtItsPath) {
    using archive_support::file;
    using archive_support::link;
    const std::string archive = mFolder / "relink.7z";
    ASSERT_TRUE(archive_support::write(archive,
                                       {file("a", "older file"), link("a", "target"), link("c", "x"), link("c", "y")}));
    const std::string destination = mFolder / "dest";
    Outcome outcome = extract(archive, destination);
    ASSERT_TRUE(outcome.succeeded);
    EXPECT_EQ(fs::read_symlink(destination + "/a").string(), "target");
    EXPECT_EQ(fs::read_symlink(destination + "/c").string(), "y");

    // A folder is never removed to make room for a link.
    const std::string overFolder = mFolder / "over-folder.7z";
    ASSERT_TRUE(archive_support::write(overFolder, {file("d/keep", "k"), link("d", "x")}));
    outcome = extract(overFolder, mFolder / "dest2");
    EXPECT_FALSE(outcome.succeeded);
    ASSERT_EQ(outcome.errors.size(), 1u);
    EXPECT_EQ(outcome.errors[0].code, 11);
    EXPECT_EQ(outcome.errors[0].message, "");
    EXPECT_TRUE(testing_support::fileContent(mFolder / "dest2/d/keep") == "k");
    EXPECT_THAT(mLog.messagesWith("relink"),
                ::testing::Contains("Failed to unlink/relink symlink for output file: " + (mFolder / "dest2/d")));
}

// Archives that cannot be read, each with the reader's number, at opening or while unpacking.
TEST_F(ZipUtilsTest, ReportsUnreadableArchivesWithTheReadersCodes) {
    const std::map<std::string, std::string> files = {
        {"first.txt", "first"}, {"data.bin", noise(1 << 20, 7)}, {"last.txt", "last"}};
    const std::string lzma2 = packTree("lzma2", files, {}, {"-m0=LZMA2"});
    const std::string copy = packTree("copy", files, {}, {"-m0=Copy", "-mf=off"});
    const std::size_t archiveSize = testing_support::fileContent(lzma2).size();

    const std::string openFailed = "SzArEx_Open failed.";
    struct Case {
        const char* name;
        std::function<std::string()> make;  // the archive's path
        int code;
        std::string message;  // empty: one of the extraction messages, checked below
        bool failsToCount;
    };
    const Case cases[] = {
        {"not-an-archive", [&] { return mFolder.write("text.7z", "just some text, no archive\n"); }, 17, openFailed,
         true},
        {"empty-file", [&] { return mFolder.write("empty.7z", ""); }, 17, openFailed, true},
        {"truncated-half",
         [&] {
             fs::copy_file(lzma2, mFolder / "half.7z");
             archive_support::truncate(mFolder / "half.7z", archiveSize / 2);
             return mFolder / "half.7z";
         },
         6, openFailed, true},
        {"truncated-tail",
         [&] {
             fs::copy_file(lzma2, mFolder / "tail.7z");
             archive_support::truncate(mFolder / "tail.7z", archiveSize - 10);
             return mFolder / "tail.7z";
         },
         6, openFailed, true},
        {"start-header-damaged",
         [&] {
             fs::copy_file(lzma2, mFolder / "start.7z");
             archive_support::flipBytes(mFolder / "start.7z", 14, 4);
             return mFolder / "start.7z";
         },
         3, openFailed, true},
        {"stored-data-flipped",
         [&] {
             fs::copy_file(copy, mFolder / "stored.7z");
             archive_support::flipBytes(mFolder / "stored.7z", testing_support::fileContent(copy).size() / 2, 16);
             return mFolder / "stored.7z";
         },
         3, "Error happened during SzArEx_Extract: 3", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string archive = c.make();
        const std::string destination = mFolder / (std::string(c.name) + "-out");
        Outcome outcome = extract(archive, destination);
        EXPECT_FALSE(outcome.succeeded);
        ASSERT_EQ(outcome.errors.size(), 1u);
        EXPECT_EQ(outcome.errors[0].code, c.code);
        EXPECT_EQ(outcome.errors[0].message, c.message);
        // Nothing half-written stays behind.
        EXPECT_FALSE(archive_support::present(destination + "/data.bin"));

        if (!c.failsToCount) continue;
        unsigned long long total = 42;
        std::vector<ErrorReport> errors;
        EXPECT_EQ(ZipUtils::numOfFilesEx(archive, total,
                                         [&](int code, int system, const std::string& message) {
                                             errors.push_back({code, system, message});
                                         }),
                  -1);
        EXPECT_EQ(total, 42u);
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].code, c.code);
        EXPECT_EQ(errors[0].message, "Could not open archive " + fs::path(archive).filename().string());
    }

    // Flipped bytes in packed data: the decoder's or the checksum's complaint, never success.
    fs::copy_file(lzma2, mFolder / "flipped.7z");
    archive_support::flipBytes(mFolder / "flipped.7z", archiveSize / 2, 64);
    Outcome outcome = extract(mFolder / "flipped.7z", mFolder / "flipped-out");
    EXPECT_FALSE(outcome.succeeded);
    ASSERT_EQ(outcome.errors.size(), 1u);
    EXPECT_THAT(outcome.errors[0].code, ::testing::AnyOf(1, 3, 16));
    EXPECT_EQ(outcome.errors[0].message,
              "Error happened during SzArEx_Extract: " + std::to_string(outcome.errors[0].code));
    EXPECT_FALSE(archive_support::present(mFolder / "flipped-out/data.bin"));
}

// The little-endian number at `offset` of the bytes.
uint64_t numberAt(const std::string& bytes, std::size_t offset, int size) {
    uint64_t value = 0;
    for (int i = size - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[offset + i]);
    return value;
}

// Sets the header's and the signature header's checksums to match what the bytes now hold.
std::string withMatchingChecksums(std::string bytes) {
    const std::size_t headerStart = 32 + numberAt(bytes, 12, 8);
    const std::string header = bytes.substr(headerStart);
    bytes.replace(28, 4, sevenzip_testing::littleEndian(sevenzip_testing::crc32(header), 4));
    bytes.replace(8, 4, sevenzip_testing::littleEndian(sevenzip_testing::crc32(bytes.substr(12, 20)), 4));
    return bytes;
}

// Every byte of the headers of small archives flipped in turn (as found, and with the
// checksums made to match so that the parser sees the damage), and the archive cut at every
// 1/64 of its length: each fails with an error code or, where the damage left a valid
// archive, unpacks; nothing ever appears outside the destination.
TEST_F(ZipUtilsTest, DamagedArchivesFailWithACodeAndStayInTheirDestination) {
    const std::map<std::string, std::string> files = {
        {"app/a.txt", repeatedText(3000)}, {"app/b.bin", noise(2000, 2)}, {"app/empty", ""}};
    const std::map<std::string, std::string> links = {{"app/l", "a.txt"}};
    const std::string packed = testing_support::fileContent(packTree("packed", files, links, {"-m0=LZMA2"}));
    const std::string plain = testing_support::fileContent(packTree("plain", files, links, {"-mhc=off", "-mf=BCJ"}));
    const std::string sandbox = mFolder.makeFolder("sandbox");
    const std::string destination = sandbox + "/dest";
    const std::string damaged = mFolder / "damaged.7z";

    int runs = 0;
    int failures = 0;
    auto tryArchive = [&](const std::string& bytes, bool mayStillBeValid, const std::string& what) {
        SCOPED_TRACE(what);
        ++runs;
        archive_support::overwrite(damaged, bytes);
        fs::remove_all(destination);
        Outcome outcome = extract(damaged, destination);
        unsigned long long total = 0;
        std::vector<int> countCodes;
        const int count = ZipUtils::numOfFilesEx(
            damaged, total, [&](int code, int, const std::string&) { countCodes.push_back(code); });
        if (!outcome.succeeded) {
            ++failures;
            ASSERT_EQ(outcome.errors.size(), 1u);
            EXPECT_NE(outcome.errors[0].code, 0);
        } else {
            EXPECT_TRUE(mayStillBeValid);
        }
        EXPECT_EQ(count < 0, countCodes.size() == 1u);
        for (int code : countCodes) EXPECT_NE(code, 0);
        // Only the destination and what is in it.
        for (const auto& path : listTree(sandbox)) EXPECT_EQ(path.rfind("dest", 0), 0u) << path;
    };

    for (const std::string* archive : {&packed, &plain}) {
        const std::size_t headerStart = 32 + numberAt(*archive, 12, 8);
        std::vector<std::size_t> offsets;
        for (std::size_t i = 0; i < 32; ++i) offsets.push_back(i);
        for (std::size_t i = headerStart; i < archive->size(); ++i) offsets.push_back(i);
        for (std::size_t offset : offsets) {
            std::string bytes = *archive;
            bytes[offset] = static_cast<char>(~bytes[offset]);
            // The format's minor version is not checked.
            tryArchive(bytes, offset == 7, "flipped " + std::to_string(offset));
            if (archive == &plain && offset >= headerStart) {
                tryArchive(withMatchingChecksums(bytes), true,
                           "flipped with matching checksums " + std::to_string(offset));
            }
        }
        for (int part = 0; part < 64; ++part) {
            tryArchive(archive->substr(0, archive->size() * part / 64), false,
                       "cut at " + std::to_string(part) + "/64");
        }
    }
    // Most damage is caught; a flipped byte of a name or a size can leave a valid archive.
    EXPECT_GT(failures, runs * 3 / 4);
}

TEST_F(ZipUtilsTest, AMissingArchiveIsCode8ToUnpackAnd11ToCount) {
    const std::string missing = mFolder / "missing.7z";
    Outcome outcome = extract(missing, mFolder / "out");
    EXPECT_FALSE(outcome.succeeded);
    ASSERT_EQ(outcome.errors.size(), 1u);
    EXPECT_EQ(outcome.errors[0].code, 8);
    EXPECT_EQ(outcome.errors[0].systemError, ENOENT);
    EXPECT_EQ(outcome.errors[0].message, "Failed to open 7z input file: missing.7z");

    unsigned long long total = 7;
    std::vector<ErrorReport> errors;
    EXPECT_EQ(ZipUtils::numOfFilesEx(missing, total,
                                     [&](int code, int system, const std::string& message) {
                                         errors.push_back({code, system, message});
                                     }),
              -1);
    EXPECT_EQ(total, 7u);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].code, 11);
    EXPECT_EQ(errors[0].systemError, ENOENT);
    EXPECT_EQ(errors[0].message, "Failed to open 7z input file: missing.7z");
}

// A destination that cannot be made names the system's reason, from either way in.
TEST_F(ZipUtilsTest, ADestinationThatCannotBeMadeReportsTheSystemsError) {
    const std::string archive = mFolder / "small.7z";
    ASSERT_TRUE(archive_support::write(archive, {archive_support::file("a", "a")}));
    const std::string blocker = mFolder.write("a-file", "in the way");
    struct Case {
        const char* name;
        std::string destination;
        std::string message;
    } cases[] = {
        {"a file above it", blocker + "/dest", "SZ_ERROR_FAIL happened when trying to make the destination folder: "},
        {"a file in its place", blocker, "SZ_ERROR_FAIL happened when trying to open the destination folder: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Outcome outcome = extract(archive, c.destination);
        EXPECT_FALSE(outcome.succeeded);
        ASSERT_EQ(outcome.errors.size(), 1u);
        EXPECT_EQ(outcome.errors[0].code, 11);
        EXPECT_EQ(outcome.errors[0].systemError, ENOTDIR);
        EXPECT_THAT(outcome.errors[0].message, testing::StartsWith(c.message + c.destination));
        EXPECT_TRUE(outcome.progress.empty());

        // The same from an archive already open.
        std::unique_ptr<platform::ReadOnlyFile> open;
        ASSERT_FALSE(platform::ReadOnlyFile::open(archive, open));
        std::vector<ErrorReport> errors;
        EXPECT_FALSE(ZipUtils::un7zip(
            *open, c.destination, nullptr, nullptr,
            [&](int code, int system, const std::string& message) {
                errors.push_back({code, system, message});
            },
            nullptr));
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0].code, 11);
        EXPECT_EQ(errors[0].systemError, ENOTDIR);
    }
}

TEST_F(ZipUtilsTest, ACancelBetweenEntriesKeepsTheEntriesDone) {
    const std::string archive = mFolder / "four.7z";
    ASSERT_TRUE(
        archive_support::write(archive, {archive_support::file("1", "one"), archive_support::file("2", "two"),
                                         archive_support::file("3", "three"), archive_support::file("4", "four")}));
    // As the installer does: the poll reads a flag that another party sets, here after the
    // second entry is done.
    std::vector<int> done;
    const std::string destination = mFolder / "out";
    Outcome outcome = extract(
        archive, destination, [&] { return done.size() >= 2 ? 1 : 0; }, &done);
    EXPECT_FALSE(outcome.succeeded);
    ASSERT_EQ(outcome.errors.size(), 1u);
    EXPECT_EQ(outcome.errors[0].code, 18);
    EXPECT_EQ(outcome.errors[0].systemError, 0);
    EXPECT_EQ(outcome.errors[0].message, "");
    EXPECT_EQ(listTree(destination), (std::set<std::string>{"1", "2"}));
}

TEST_F(ZipUtilsTest, ACancelInsideALargeEntryStopsWithinAPieceAndLeavesNoPartialFile) {
    const std::size_t bigSize = 48u << 20;
    const std::string archive = packTree("big", {{"big.txt", repeatedText(bigSize)}}, {}, {"-m0=LZMA2", "-mx=1"});
    int polls = 0;
    int pollsAfterCancel = 0;
    std::vector<int> done;
    const std::string destination = mFolder / "out";
    Outcome outcome = extract(
        archive, destination,
        [&] {
            if (polls >= 20) ++pollsAfterCancel;
            return ++polls > 20 ? 1 : 0;
        },
        &done);
    EXPECT_FALSE(outcome.succeeded);
    ASSERT_EQ(outcome.errors.size(), 1u);
    EXPECT_EQ(outcome.errors[0].code, 18);
    EXPECT_EQ(outcome.errors[0].message, "Error happened during SzArEx_Extract: 18");
    EXPECT_FALSE(archive_support::present(destination + "/big.txt"));
    // The entry cut short is not reported as extracted.
    EXPECT_TRUE(done.empty());
    // The poll is not asked again once it said stop.
    EXPECT_EQ(pollsAfterCancel, 1);
}

// Lets this process write files of at most `limit` bytes, as a full disk would, for its
// life; the signal that would end the process is ignored so the write fails instead.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t limit) {
        getrlimit(RLIMIT_FSIZE, &mSaved);
        mSavedHandler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit lowered = mSaved;
        lowered.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &lowered);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &mSaved);
        std::signal(SIGXFSZ, mSavedHandler);
    }

private:
    rlimit mSaved{};
    void (*mSavedHandler)(int);
};

TEST_F(ZipUtilsTest, AFullDiskEndsTheExtractionAtTheFileItHits) {
    const std::string archive = mFolder / "full.7z";
    ASSERT_TRUE(archive_support::write(
        archive, {archive_support::file("first.txt", "first"), archive_support::file("big.bin", noise(4u << 20, 11)),
                  archive_support::file("last.txt", "last")}));
    const std::string destination = mFolder / "out";
    Outcome outcome;
    {
        FileSizeLimit limit(1u << 20);
        outcome = extract(archive, destination);
    }
    EXPECT_FALSE(outcome.succeeded);
    ASSERT_EQ(outcome.errors.size(), 1u);
    EXPECT_EQ(outcome.errors[0].code, 11);
    EXPECT_EQ(outcome.errors[0].systemError, EFBIG);
    EXPECT_EQ(outcome.errors[0].message, "SZ_ERROR_FAIL happened during File_Write");
    EXPECT_TRUE(testing_support::fileContent(destination + "/first.txt") == "first");
    // Only the file written whole is reported as extracted.
    EXPECT_EQ(outcome.progress, std::vector<int>{5});
    // The file that hit the limit is not left behind cut short.
    EXPECT_FALSE(archive_support::present(destination + "/big.bin"));
    EXPECT_FALSE(archive_support::present(destination + "/last.txt"));
}

// A folder the extraction cannot make leaves a tree that only looks complete: the step that
// failed ends the extraction with its own reason, as 7zz fails on the same archives.
TEST_F(ZipUtilsTest, AFolderThatCannotBeMadeEndsTheExtractionWithItsCause) {
    // Folder entries (7zz stores them before the files), and a file whose folders the archive
    // does not list.
    mFolder.makeFolder("folders/app/x/sub");
    mFolder.makeFolder("folders/app/y");
    mFolder.makeFolder("folders/app/z");
    mFolder.write("folders/app/keep.txt", "kept");
    const std::string folders = mFolder / "folders.7z";
    ASSERT_TRUE(archive_support::pack(folders, mFolder / "folders", {}));
    mFolder.write("nested/app/sub/deep/two.txt", "two");
    const std::string nested = mFolder / "nested.7z";
    ASSERT_TRUE(archive_support::packPaths(nested, mFolder / "nested", {"app/sub/deep/two.txt"}));

    {
        SCOPED_TRACE("a file where a folder goes");
        const std::string destination = mFolder / "in-the-way";
        mFolder.write("in-the-way/app/x", "a file of an earlier run");
        Outcome outcome = extract(folders, destination);
        EXPECT_FALSE(outcome.succeeded);
        ASSERT_EQ(outcome.errors.size(), 1u);
        EXPECT_EQ(outcome.errors[0].code, 11);
        EXPECT_EQ(outcome.errors[0].systemError, ENOTDIR);
        EXPECT_THAT(outcome.errors[0].message, testing::HasSubstr("app/x"));
        EXPECT_EQ(testing_support::fileContent(destination + "/app/x"), "a file of an earlier run");
    }

    // Room for the mount's root and two more: the third item the extraction makes fails.
    struct Case {
        const char* name;
        std::string archive;
    };
    const Case cases[] = {{"folder entries", folders}, {"the folders of a file", nested}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string destination = mFolder.makeFolder(std::string("volume-") + c.name);
        testing_support::TmpfsMount volume(destination, "size=1m,nr_inodes=3");
        if (!volume.skipReason().empty()) GTEST_SKIP() << volume.skipReason();
        ASSERT_TRUE(volume.mounted()) << volume.failure();
        Outcome outcome = extract(c.archive, destination);
        EXPECT_FALSE(outcome.succeeded);
        ASSERT_EQ(outcome.errors.size(), 1u);
        EXPECT_EQ(outcome.errors[0].code, 11);
        EXPECT_EQ(outcome.errors[0].systemError, ENOSPC) << outcome.errors[0].message;
        EXPECT_THAT(outcome.errors[0].message,
                    testing::StartsWith("SZ_ERROR_FAIL happened when trying to make folder: " + destination + "/app/"));
    }
}

TEST(ZipUtilsGzipTest, NeverCompresses) {
    std::vector<unsigned char> output = {1, 2, 3};
    EXPECT_FALSE(ZipUtils::gzip("body", output));
    EXPECT_EQ(output, (std::vector<unsigned char>{1, 2, 3}));
}

}  // namespace
