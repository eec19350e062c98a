/*
 * Pins down the behaviour of guid: which texts parse, how bytes map to text, and how guids
 * compare, hash and are generated. Text is parsed into 16 bytes and printed back in lower case;
 * text that does not parse gives the null guid and no exception. Generation goes through the
 * process-wide gGenerateGuidFunc, which the generator fixture puts back after each of its tests.
 */
#include "Core/Guid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_set>
#include <vector>

using corlith::guid;

namespace {

// All 16 bytes differ, so a swapped or repeated byte shows up in a comparison.
const char* const kText = "00112233-4455-6677-8899-aabbccddeeff";

// Bytes that are not listed stay zero: {0x01} gives 01 followed by fifteen zero bytes. The list
// may hold at most 16 values.
guid fromBytes(std::initializer_list<unsigned char> list) {
    unsigned char bytes[16] = {};
    std::copy(list.begin(), list.end(), bytes);
    return guid(bytes);
}

// Every test leaves the process-wide generator as it found it.
class GuidGeneratorTest : public ::testing::Test {
protected:
    void TearDown() override { corlith::gGenerateGuidFunc = &guid::defaultGenerateGuid; }
};

TEST(GuidTest, ParseAcceptsOnlyTheCanonicalForm) {
    struct Case {
        const char* name;
        std::string text;
        bool parses;
    };
    // Several rejected texts have the right length of 36, among them the moved hyphen, the leading
    // blank and the non-hex letter, so checking the length is not enough. The embedded NUL needs
    // the explicit length 36, since the string would otherwise end after 34 characters.
    const Case cases[] = {
        {"lower case", "00112233-4455-6677-8899-aabbccddeeff", true},
        {"upper case", "00112233-4455-6677-8899-AABBCCDDEEFF", true},
        {"mixed case", "00112233-4455-6677-8899-AaBbCcDdEeFf", true},
        {"hyphen moved", "0011223-34455-6677-8899-aabbccddeeff", false},
        {"braces", "{00112233-4455-6677-8899-aabbccddeeff}", false},
        {"32 bare digits", "00112233445566778899aabbccddeeff", false},
        {"trailing character", "00112233-4455-6677-8899-aabbccddeeff0", false},
        {"trailing blank", "00112233-4455-6677-8899-aabbccddeeff ", false},
        {"leading blank", " 00112233-4455-6677-8899-aabbccddeef", false},
        {"one digit short", "00112233-4455-6677-8899-aabbccddeef", false},
        {"empty", "", false},
        {"non-hex letter", "00112233-4455-6677-8899-aabbccddeefg", false},
        {"hyphen in a digit position", "00112233-4455-6677-8899-aabbccdde-ff", false},
        {"high-bit character", std::string("00112233-4455-6677-8899-aabbccddee") + "\xc3\xa9", false},
        {"embedded NUL", std::string("00112233-4455-6677-8899-aabbccddee\0f", 36), false},
    };
    const guid expected =
        fromBytes({0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(guid::isValid(c.text), c.parses);

        guid constructed(c.text);
        // This one and `read` start from a non-null value, so a failed parse must overwrite them
        // with the null guid and not leave the old bytes standing.
        guid assigned = expected;
        assigned = std::string_view(c.text);
        guid read = expected;
        read.readGuidFromString(c.text);
        for (const guid& g : {constructed, assigned, read}) {
            if (c.parses) {
                EXPECT_EQ(g, expected);
                EXPECT_EQ(g.toString(), kText);
            } else {
                EXPECT_TRUE(g.isNull());
                EXPECT_FALSE(static_cast<bool>(g));
            }
        }
    }
}

TEST(GuidTest, ParseReadsOnlyTheCharactersOfTheView) {
    const std::string longer = std::string(kText) + "-and-more";
    // The view ends after 36 characters although more text follows in memory, so the parser has to
    // go by the view's length and not look for a terminator. The full text has 45 characters and
    // is refused.
    EXPECT_EQ(guid(std::string_view(longer).substr(0, 36)).toString(), kText);
    EXPECT_TRUE(guid(std::string_view(longer)).isNull());
}

TEST(GuidTest, TextFormFollowsByteOrderInLowerCase) {
    const guid g =
        fromBytes({0xde, 0xad, 0xbe, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98});
    EXPECT_EQ(g.toString(), "deadbeef-0123-4567-89ab-cdeffedcba98");
    EXPECT_EQ(g.toCorlithString(), g.toString());
    std::ostringstream os;
    os << g;
    EXPECT_EQ(os.str(), g.toString());

    // The guid converts to a reference to an array of 16 bytes, in the order in which the text
    // shows them.
    const unsigned char(&bytes)[16] = g;
    EXPECT_EQ(bytes[0], 0xde);
    EXPECT_EQ(bytes[15], 0x98);
}

TEST(GuidTest, WriteToBufferWritesExactly37Characters) {
    char buffer[40];
    // The filler shows where writing stops: 36 characters and the terminator take indexes 0 to 36,
    // so index 37 must still hold 'x'.
    std::memset(buffer, 'x', sizeof(buffer));
    guid(kText)._writeGuidToString(buffer);
    EXPECT_EQ(std::string(buffer), kText);
    EXPECT_EQ(buffer[36], '\0');
    EXPECT_EQ(buffer[37], 'x');
}

TEST(GuidTest, NullGuidAndClear) {
    guid g;
    EXPECT_TRUE(g.isNull());
    EXPECT_EQ(g.toString(), "00000000-0000-0000-0000-000000000000");
    g = std::string_view(kText);
    EXPECT_TRUE(static_cast<bool>(g));
    g.clear();
    EXPECT_TRUE(g.isNull());
}

TEST(GuidTest, PrivateForm) {
    // The first 10 characters stay, which are eight digits, a hyphen and one more digit, and three
    // asterisks replace the rest.
    EXPECT_EQ(guid().toPrivateString(), "00000000-0***");
    EXPECT_EQ(guid(kText).toPrivateString(), "00112233-4***");
}

TEST(GuidTest, VectorAssignmentNeedsExactly16Bytes) {
    const guid original(kText);
    // A vector of the wrong size is ignored and the old value stays, unlike text that does not
    // parse, which makes the guid null.
    for (std::size_t size : {0u, 15u, 17u}) {
        guid g = original;
        g = std::vector<unsigned char>(size, 0x42);
        EXPECT_EQ(g, original) << size << " bytes";
    }
    guid g = original;
    g = std::vector<unsigned char>(16, 0x42);
    EXPECT_EQ(g.toString(), "42424242-4242-4242-4242-424242424242");
}

TEST(GuidTest, ComparisonWithText) {
    const guid g(kText);
    // The text is parsed before comparing, so the case of its letters does not matter.
    EXPECT_TRUE(g == std::string_view("00112233-4455-6677-8899-AABBCCDDEEFF"));
    EXPECT_TRUE(g != std::string_view("00112233-4455-6677-8899-aabbccddeef0"));
    EXPECT_TRUE(g != std::string_view("not a guid"));
    // Text that does not parse stands for the null guid.
    EXPECT_TRUE(guid() == std::string_view("not a guid"));
    EXPECT_TRUE(guid() == std::string_view(""));
    EXPECT_TRUE(g == std::string(kText));
}

TEST(GuidTest, OrderIsUnsignedByteOrderLikeTheText) {
    // The first byte that differs decides: 00 sorts before 01 whatever follows it.
    const guid low = fromBytes({0x00, 0xff, 0xff});
    const guid mid = fromBytes({0x01});
    const guid high = fromBytes({0x80});  // would sort first if bytes were signed
    const guid belowHigh = fromBytes({0x7f, 0xff});
    EXPECT_LT(low, mid);
    EXPECT_LT(belowHigh, high);
    EXPECT_GT(high, mid);
    EXPECT_FALSE(mid < mid);
    EXPECT_FALSE(mid > mid);
    for (const auto& pair : {std::make_pair(low, mid), std::make_pair(belowHigh, high), std::make_pair(mid, high)}) {
        // Lower-case hexadecimal digits sort by value and the hyphens stand at fixed places, so
        // the order of the texts agrees with that of the bytes.
        EXPECT_LT(pair.first.toString(), pair.second.toString());
    }
}

TEST(GuidTest, GuidFromUrl) {
    struct Case {
        const char* url;
        bool found;
    };
    // The guid must follow a slash and end the text. A trailing slash, a query or a fragment after
    // it means that nothing is found, and a bare guid fails for want of a slash.
    const Case cases[] = {
        {"https://host/api/v1/items/00112233-4455-6677-8899-aabbccddeeff", true},
        {"/00112233-4455-6677-8899-AABBCCDDEEFF", true},
        {"https://host/api/v1/items/00112233-4455-6677-8899-aabbccddeeff/", false},
        {"https://host/api/v1/items/00112233-4455-6677-8899-aabbccddeeff?x=1", false},
        {"https://host/api/v1/items/00112233-4455-6677-8899-aabbccddeeff#top", false},
        {"00112233-4455-6677-8899-aabbccddeeff", false},
        {"", false},
        {"https://host/", false},
    };
    for (const Case& c : cases) {
        const guid g = guid::guidFromUrl(c.url);
        if (c.found) {
            EXPECT_EQ(g.toString(), kText) << c.url;
        } else {
            EXPECT_TRUE(g.isNull()) << c.url;
        }
    }
}

TEST(GuidTest, Version) {
    EXPECT_EQ(guid().getVersion(), 0);
    // The version is the first digit of the third group.
    EXPECT_EQ(guid("00000000-0000-1000-0000-000000000000").getVersion(), 1);
    EXPECT_EQ(guid("00000000-0000-9000-0000-000000000000").getVersion(), 9);
    // A letter is not read as a hexadecimal digit.
    EXPECT_EQ(guid("00000000-0000-a000-0000-000000000000").getVersion(), 49);
    // The result is the character's code minus that of '0', taken from the lower-case form: 'a' is
    // 97 - 48 = 49, and 'F' is read as 'f', 102 - 48 = 54.
    EXPECT_EQ(guid("00000000-0000-F000-0000-000000000000").getVersion(), 54);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(guid::defaultGenerateGuid().getVersion(), 4);
    }
}

TEST(GuidTest, HashIsTheCityHashOfTheBytes) {
    // Reference values of the 64-bit standard string hash over the same 16 bytes.
    struct Case {
        const char* text;
        uint64_t hash;
    };
    const Case cases[] = {
        {"00000000-0000-0000-0000-000000000000", 0xfd4bbca2880ba7dcULL},
        {"00112233-4455-6677-8899-aabbccddeeff", 0x6a0c7b8ad79ffa6bULL},
        {"ffffffff-ffff-ffff-ffff-ffffffffffff", 0x9ad3e331ffb1fcdbULL},
        {"01234567-89ab-cdef-0123-456789abcdef", 0x463387026ef3c7c9ULL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(guid(c.text).hash(), c.hash) << c.text;
    }
    // The hash covers the parsed bytes, so upper and lower case text give the same value.
    EXPECT_EQ(guid(kText).hash(), guid("00112233-4455-6677-8899-AABBCCDDEEFF").hash());

    // Uses the hash together with equality: the repeated guid collapses, and three values leave
    // two.
    std::unordered_set<guid> set{guid(kText), guid(kText), guid()};
    EXPECT_EQ(set.size(), 2u);
}

TEST(GuidTest, ListForm) {
    const guid a("00000000-0000-0000-0000-000000000001");
    const guid b("00000000-0000-0000-0000-000000000002");
    EXPECT_EQ(corlith::toString(std::set<guid>{}), "");
    EXPECT_EQ(corlith::toString(std::vector<guid>{}), "");
    EXPECT_EQ(corlith::toString(std::vector<guid>{a}), a.toString());
    // The set sorts its members, so a comes first although b was listed first. A vector, as below,
    // keeps its order and its duplicates.
    EXPECT_EQ(corlith::toString(std::set<guid>{b, a}), a.toString() + "," + b.toString());
    const std::string list = corlith::toString(std::vector<guid>{b, a, b});
    EXPECT_EQ(list, b.toString() + "," + a.toString() + "," + b.toString());
    // Each guid takes 36 characters and a comma, except that no comma follows the last one: 3 * 37
    // - 1 = 110.
    EXPECT_EQ(list.size(), 37u * 3 - 1);
}

TEST_F(GuidGeneratorTest, DefaultGeneratorGivesDistinctRandomGuids) {
    std::set<guid> seen;
    for (int i = 0; i < 1000; ++i) {
        const guid g = guid::generateGuid();
        EXPECT_FALSE(g.isNull());
        EXPECT_EQ(g.getVersion(), 4);
        const unsigned char(&bytes)[16] = g;
        // The mask keeps the top two bits of byte 8, which must be binary 10.
        EXPECT_EQ(bytes[8] & 0xC0, 0x80) << "the RFC 4122 variant";
        seen.insert(g);
    }
    EXPECT_EQ(seen.size(), 1000u);
    EXPECT_TRUE(guid::isValid(guid::generateGuidString()));
}

TEST_F(GuidGeneratorTest, ReplacedGeneratorIsUsedUnaltered) {
    const guid fixed(kText);
    // Both string forms below must go through the same replaceable function, so one replacement
    // decides the results of all three calls.
    corlith::gGenerateGuidFunc = [fixed] { return fixed; };
    EXPECT_EQ(guid::generateGuid(), fixed);
    EXPECT_EQ(guid::generateGuidString(), kText);
    EXPECT_EQ(guid::generateGuidCorlithString(), kText);

    // Nothing refuses a null result from a replacement.
    corlith::gGenerateGuidFunc = [] { return guid(); };
    EXPECT_TRUE(guid::generateGuid().isNull());
}

TEST_F(GuidGeneratorTest, EmptiedGeneratorStillGivesRandomGuids) {
    // An empty function must not be called; generation falls back to random version 4 guids.
    corlith::gGenerateGuidFunc = nullptr;
    const guid a = guid::generateGuid();
    const guid b = guid::generateGuid();
    EXPECT_FALSE(a.isNull());
    EXPECT_NE(a, b);
    EXPECT_EQ(a.getVersion(), 4);
}

TEST_F(GuidGeneratorTest, ConcurrentGenerationGivesDistinctGuids) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 500;
    std::vector<std::vector<guid>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread appends only to its own inner vector, and the outer one has its full size
        // before the threads start, so no lock is needed. The index is copied because the loop
        // goes on changing it.
        threads.emplace_back([&results, t] {
            for (int i = 0; i < kPerThread; ++i) results[t].push_back(guid::generateGuid());
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<guid> all;
    for (const auto& list : results) all.insert(list.begin(), list.end());
    // A guid produced twice, in one thread or in two, would make the set smaller than 4 * 500 =
    // 2000.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
}

}  // namespace
