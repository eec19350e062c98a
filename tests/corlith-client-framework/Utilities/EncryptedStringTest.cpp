/*
 * Checks the two encrypted string types, which hold a text enciphered and give it back through
 * str(). The tests cover round trips, emptiness, independent copies, comparison and conversion
 * between the two types. One test watches freed memory to show that deciphered text is wiped
 * before it is released, and the last reads one shared value from several threads.
 */
#include "Utilities/EncryptedString.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/FreedMemoryWatch.h"

using corlith::encrypted_corlith_string;
using corlith::encrypted_std_string;
using testsupport::FreedMemoryWatch;

// --- Tests --------------------------------------------------------------------------

TEST(EncryptedStringTest, RoundTripsTextsIncludingEmbeddedZeros) {
    // The second text is built with its length, since a plain C string would end at the first
    // zero. The others cover a short text, one of 1003 bytes and one with bytes above 0x7f.
    const std::string texts[] = {"s3cr3t", std::string("a\0b\0", 4), std::string(1000, 'x') + "end", "caf\xC3\xA9"};
    for (const auto& text : texts) {
        SCOPED_TRACE(text.size());
        const encrypted_std_string fromStd(text);
        EXPECT_EQ(*fromStd.str(), text);
        EXPECT_FALSE(fromStd.empty());
        const encrypted_corlith_string fromCorlith(text);
        EXPECT_EQ(*fromCorlith.str(), text);
    }
    EXPECT_EQ(*encrypted_std_string("from a C string").str(), "from a C string");
}

TEST(EncryptedStringTest, EmptyAndNothingAreBothEmpty) {
    const encrypted_std_string nothing;
    const encrypted_std_string emptyText("");
    const encrypted_std_string nullText(static_cast<const char*>(nullptr));
    // A default value, an empty text and a null pointer must not be told apart by callers.
    for (const auto* value : {&nothing, &emptyText, &nullText}) {
        EXPECT_TRUE(value->empty());
        // Even with no text, str() gives something that can be dereferenced, so callers need no
        // check of their own.
        ASSERT_TRUE(value->str());
        EXPECT_EQ(*value->str(), "");
        EXPECT_TRUE(*value == "");
    }
    EXPECT_TRUE(nothing == emptyText);

    encrypted_std_string cleared("gone");
    cleared.clear();
    EXPECT_TRUE(cleared.empty());
    EXPECT_EQ(*cleared.str(), "");
}

TEST(EncryptedStringTest, CopiesKeepTheirTextWhenTheOriginalChanges) {
    encrypted_std_string original("first");
    // Taken before the original changes: a copy that shared changeable state with it would turn
    // into "second" here.
    const encrypted_std_string beforeAssign(original);
    original = "second";
    EXPECT_EQ(*beforeAssign.str(), "first");
    EXPECT_EQ(*original.str(), "second");

    const encrypted_std_string beforeClear(original);
    original.clear();
    EXPECT_EQ(*beforeClear.str(), "second");

    encrypted_corlith_string twin("one");
    const encrypted_corlith_string twinCopy = twin;
    twin = std::string("two");
    EXPECT_EQ(*twinCopy.str(), "one");
    EXPECT_EQ(*twin.str(), "two");
}

TEST(EncryptedStringTest, ComparisonsDecipherBothSides) {
    const encrypted_std_string a("secret");
    const encrypted_std_string b(std::string("secret"));
    EXPECT_TRUE(a == b);  // different initialisation vectors, same text
    EXPECT_TRUE(a == "secret");
    // A shorter and a longer text guard against comparing only the common part.
    EXPECT_TRUE(a != "secre");
    EXPECT_TRUE(a != "secrets");
    EXPECT_TRUE(a != encrypted_std_string("secreT"));
    EXPECT_TRUE(a != encrypted_std_string());
    // The texts differ only after the embedded zero, so a comparison that stopped there would call
    // them equal.
    EXPECT_TRUE(encrypted_std_string(std::string("a\0b", 3)) != "a");

    const encrypted_corlith_string c("secret");
    EXPECT_TRUE(c == "secret");
    // Converting between the two types keeps the text, and for an empty value the emptiness.
    EXPECT_TRUE(c == encrypted_corlith_string(a));
    EXPECT_TRUE(encrypted_std_string(c) == a);
    EXPECT_TRUE(encrypted_corlith_string(encrypted_std_string()).empty());
}

TEST(EncryptedStringTest, NoPlainTextReachesTheAllocatorUnwiped) {
    const std::string longSecret = "correct horse battery staple 0123456789";  // heap-held text
    const std::string shortSecret = "pa55w0rd";                                // fits inside the string object
    for (const auto* secret : {&longSecret, &shortSecret}) {
        SCOPED_TRACE(secret->size());
        // Both values are built before the watch starts, so what happens to memory during their
        // construction is not counted.
        const encrypted_std_string value(*secret);
        const encrypted_std_string same(*secret);
        // Results are gathered in a flag and checked after the watch has ended, so no assertion
        // handles the secret while freed memory is being watched.
        bool allRight = true;
        {
            FreedMemoryWatch watch(*secret);
            {
                // The inner block releases the plain text while the watch is still active;
                // otherwise its release would go unseen.
                const auto plain = value.str();
                allRight = allRight && *plain == *secret;
            }
            allRight = allRight && !value.empty();
            // Passes a pointer, so the comparison needs no further std::string made by the test.
            allRight = allRight && value == secret->c_str();
            allRight = allRight && value == same;
            const encrypted_corlith_string twin(value);
            const encrypted_std_string back(twin);
            allRight = allRight && back == value;
            EXPECT_EQ(watch.sightings(), 0);
        }
        EXPECT_TRUE(allRight);
    }

    // The watch itself sees a text that is freed without being wiped.
    FreedMemoryWatch watch(longSecret);
    { const std::string unwiped = longSecret; }
    EXPECT_EQ(watch.sightings(), 1);
}

TEST(EncryptedStringTest, ManyThreadsDecipherOneValueAtOnce) {
    const std::string text = "shared secret";
    const encrypted_std_string value(text);
    // Threads only count mismatches, and the main thread judges the total once they are done.
    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 500; ++i) {
                // Copying the shared value in every round puts copying under the same load as
                // deciphering, 2000 times over the four threads.
                const encrypted_std_string copy(value);
                if (!(*copy.str() == text) || !(copy == text.c_str())) ++mismatches;
            }
        });
    }
    // The threads use the text, the value and the counter by reference, so they must end before
    // these go out of scope.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}
