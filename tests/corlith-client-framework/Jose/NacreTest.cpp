/*
 * Exercises the C interface of Nacre through its results, error records and memory hooks. The
 * base64 tests pass through two wrappers that pick the alphabet, copy the library's output into a
 * string and give the buffer back through the deallocator in force at that moment. Table rows fix
 * which texts are accepted and what they decode to, while the other tests cover error messages,
 * byte comparison, string copies and JSON strings. The allocator test swaps the library's memory
 * functions and counts calls made by those same wrappers, so it depends on their allocation
 * pattern and must restore the defaults before it ends.
 */
#include "Jose/Nacre.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <jansson.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace {

// Outcome of one wrapper call. The text field holds base64 after encoding and raw bytes, possibly
// with nuls, after decoding; it stays empty on failure, when error carries the details.
struct Encoded {
    bool ok = false;
    std::string text;
    nacre_error error{};
};

// Returns a copy of the library's text and releases the original here, so tests own no buffer. The
// allocator test counts on one successful call costing exactly one hook allocation and one hook
// free; another library call added here would upset its counts.
Encoded encode(bool urlSafe, const std::string& bytes) {
    Encoded result;
    char* out = nullptr;
    size_t outLength = 0;
    const auto* input = reinterpret_cast<const uint8_t*>(bytes.data());
    result.ok = urlSafe ? nacre_b64url_encode(input, bytes.size(), &out, &outLength, &result.error)
                        : nacre_b64_encode(input, bytes.size(), &out, &outLength, &result.error);
    if (result.ok) {
        // Equality shows two things at once: the text is nul-terminated, and the reported length
        // leaves the terminator out.
        EXPECT_EQ(std::strlen(out), outLength);
        result.text.assign(out, outLength);
        nacre_deallocator()(out);
    }
    return result;
}

Encoded decode(bool urlSafe, const std::string& text) {
    Encoded result;
    uint8_t* out = nullptr;
    size_t outLength = 0;
    result.ok = urlSafe ? nacre_b64url_decode(text.data(), text.size(), &out, &outLength, &result.error)
                        : nacre_b64_decode(text.data(), text.size(), &out, &outLength, &result.error);
    if (result.ok) {
        // Copied by length, since decoded data may contain nul bytes: "AAAA" gives three of them,
        // which a C-string copy would turn into an empty result.
        result.text.assign(reinterpret_cast<char*>(out), outLength);
        nacre_deallocator()(out);
    }
    return result;
}

TEST(NacreBase64, EncodesTheRfc4648VectorsInBothAlphabets) {
    // Input lengths from 0 to 6 cover each padding case. The bytes fb ff split into the six-bit
    // values 62, 63 and 60; the first two are where the alphabets differ, hence "+/8=" against
    // "-_8".
    struct Case {
        std::string bytes, standard, urlSafe;
    } cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff", "+/8=", "-_8"},
        {std::string("\0\0\0", 3), "AAAA", "AAAA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.standard);
        EXPECT_EQ(encode(false, c.bytes).text, c.standard);
        EXPECT_EQ(encode(true, c.bytes).text, c.urlSafe);
        Encoded back = decode(false, c.standard);
        EXPECT_TRUE(back.ok);
        EXPECT_EQ(back.text, c.bytes);
        back = decode(true, c.urlSafe);
        EXPECT_TRUE(back.ok);
        EXPECT_EQ(back.text, c.bytes);
    }
}

TEST(NacreBase64, EncodingNullWithLengthZeroGivesAnEmptyText) {
    char* out = nullptr;
    // Starts at a nonzero value so that the zero expected below must have been written by the
    // encoder.
    size_t outLength = 99;
    ASSERT_TRUE(nacre_b64_encode(nullptr, 0, &out, &outLength, nullptr));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(outLength, 0u);
    EXPECT_STREQ(out, "");
    nacre_deallocator()(out);
}

TEST(NacreBase64, BadArgumentsFailWithInvalidArgument) {
    nacre_error error{};
    char* text = nullptr;
    uint8_t* bytes = nullptr;
    size_t length = 0;
    const uint8_t one = 1;
    // A null input is refused here because the length is 1; with length 0 the encoder accepts it,
    // as the test above shows.
    EXPECT_FALSE(nacre_b64_encode(nullptr, 1, &text, &length, &error));
    EXPECT_EQ(error.code, NACRE_ERROR_INVALID_ARGUMENT);
    EXPECT_STREQ(error.function, "_encode");
    EXPECT_STREQ(error.message, "invalid argument");
    // Passing no error record is allowed on the failure path too; the call still just returns
    // false.
    EXPECT_FALSE(nacre_b64url_encode(&one, 1, nullptr, &length, nullptr));
    // Unlike the encoder, the decoder refuses a null input even when its length is 0.
    EXPECT_FALSE(nacre_b64_decode(nullptr, 0, &bytes, &length, &error));
    EXPECT_STREQ(error.function, "_decode");
    EXPECT_FALSE(nacre_b64_decode("QQ", 2, &bytes, nullptr, &error));
}

TEST(NacreBase64, DecodersCheckLengthAndAlphabet) {
    // Rows pair near-identical inputs to pin the rules. The standard form needs a length divisible
    // by 4, while the url form refuses only a remainder of 1, so "Zm9vYg" decodes to "foob" in one
    // and fails in the other. Decoding stops at the first "=", whatever follows. "Zm9vZ===" passes
    // the length check with 8 characters, and its lone Z, holding just six bits, yields no byte,
    // leaving "foo".
    struct Case {
        const char* name;
        bool urlSafe;
        std::string text;
        bool ok;
        std::string bytes;
    } cases[] = {
        {"standard length 5", false, "Zm9vY", false, ""},
        {"url length 5", true, "Zm9vY", false, ""},
        {"url length 6", true, "Zm9vYg", true, "foob"},
        {"standard length 6", false, "Zm9vYg", false, ""},
        {"url length 7", true, "Zm9vYmE", true, "fooba"},
        {"standard refuses -", false, "-_8=", false, ""},
        {"url refuses +", true, "+/8", false, ""},
        {"foreign character", false, "Zm9v Yg==", false, ""},
        {"nul byte", false, std::string("Zm\0v", 4), false, ""},
        {"data ends at =", false, "Zg==Zm9v", true, "f"},
        {"anything after =", true, "Zg=*", true, "f"},
        {"single dangling character", true, "Zm9vZ", false, ""},
        {"dangling character then =", false, "Zm9vZ===", true, "foo"},
        {"empty", false, "", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Encoded result = decode(c.urlSafe, c.text);
        EXPECT_EQ(result.ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(result.text, c.bytes);
        } else {
            EXPECT_EQ(result.error.code, NACRE_ERROR_INVALID_ARGUMENT);
            EXPECT_STREQ(result.error.function, "_decode");
            // Only a nonzero source line is required, so edits that move code inside the library
            // don't break the test.
            EXPECT_NE(result.error.line, 0u);
        }
    }
}

TEST(NacreBase64, SuccessLeavesTheErrorRecordUntouched) {
    // Filled with values a successful encode has no reason to write, so that clearing the record
    // would show up as well as setting it.
    nacre_error error{NACRE_ERROR_INVALID_STATE, "sentinel", "f", "x", 7};
    char* out = nullptr;
    size_t length = 0;
    const uint8_t byte = 'a';
    ASSERT_TRUE(nacre_b64_encode(&byte, 1, &out, &length, &error));
    nacre_deallocator()(out);
    EXPECT_EQ(error.code, NACRE_ERROR_INVALID_STATE);
    EXPECT_STREQ(error.message, "sentinel");
}

TEST(NacreError, MessagesForEveryCode) {
    // The crypto text depends on OpenSSL's error queue; an entry left by earlier work would
    // replace the generic "crypto error" expected last.
    ERR_clear_error();
    EXPECT_STREQ(nacre_error_message(NACRE_ERROR_NONE), "no error");
    EXPECT_STREQ(nacre_error_message(NACRE_ERROR_INVALID_ARGUMENT), "invalid argument");
    EXPECT_STREQ(nacre_error_message(NACRE_ERROR_INVALID_STATE), "invalid state");
    EXPECT_STREQ(nacre_error_message(NACRE_ERROR_NO_MEMORY), "out of memory");
    EXPECT_STREQ(nacre_error_message(NACRE_ERROR_CRYPTO), "crypto error");
}

TEST(NacreError, CryptoMessageIsTheNewestOpenSslErrorAndDrainsTheQueue) {
    ERR_clear_error();
    // Raised oldest first: the message must describe the second error, yet both entries must be
    // gone afterwards, which is why the next call falls back to the generic text.
    ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
    ERR_raise(ERR_LIB_EVP, EVP_R_UNSUPPORTED_ALGORITHM);
    const std::string message = nacre_error_message(NACRE_ERROR_CRYPTO);
    EXPECT_NE(message.find("unsupported"), std::string::npos) << message;
    EXPECT_EQ(ERR_peek_error(), 0u);
    EXPECT_STREQ(nacre_error_message(NACRE_ERROR_CRYPTO), "crypto error");
}

TEST(NacreConstCompare, ReportsAnyDifference) {
    const uint8_t a[] = {1, 2, 3, 4};
    const uint8_t b[] = {1, 2, 3, 4};
    const uint8_t lastDiffers[] = {1, 2, 3, 5};
    const uint8_t firstDiffers[] = {0, 2, 3, 4};
    EXPECT_EQ(nacre_const_compare(a, b, 4), 0);
    EXPECT_NE(nacre_const_compare(a, lastDiffers, 4), 0);
    EXPECT_NE(nacre_const_compare(a, firstDiffers, 4), 0);
    // The arrays differ only in their fourth byte, so a length of 3 must report them equal.
    EXPECT_EQ(nacre_const_compare(a, lastDiffers, 3), 0);
    EXPECT_EQ(nacre_const_compare(nullptr, nullptr, 0), 0);
}

TEST(NacreStrings, StrndupCopiesAndTerminates) {
    char* part = _nacre_strndup("abcdef", 3, nullptr);
    ASSERT_NE(part, nullptr);
    EXPECT_STREQ(part, "abc");
    nacre_deallocator()(part);

    // A length of -1 means up to the terminator.
    char* whole = _nacre_strndup("abcdef", -1, nullptr);
    ASSERT_NE(whole, nullptr);
    EXPECT_STREQ(whole, "abcdef");
    nacre_deallocator()(whole);

    nacre_error error{};
    EXPECT_EQ(_nacre_strndup(nullptr, 3, &error), nullptr);
    EXPECT_EQ(error.code, NACRE_ERROR_INVALID_ARGUMENT);
    EXPECT_STREQ(error.function, "_nacre_strndup");
}

TEST(NacreStrings, JsonStringKeepsEmbeddedBytes) {
    json_t* value = _nacre_json_stringn("a\0b", 3, nullptr);
    ASSERT_NE(value, nullptr);
    ASSERT_TRUE(json_is_string(value));
    EXPECT_EQ(json_string_length(value), 3u);
    EXPECT_EQ(std::memcmp(json_string_value(value), "a\0b", 3), 0);
    json_decref(value);

    nacre_error error{};
    // The byte ff can't occur in UTF-8, so Jansson creates no string; Nacre reports that null
    // result as out of memory, not as a bad argument.
    EXPECT_EQ(_nacre_json_stringn("\xff", 1, &error), nullptr);
    EXPECT_EQ(error.code, NACRE_ERROR_NO_MEMORY);
    EXPECT_STREQ(error.function, "_nacre_json_stringn");
}

std::atomic<int> gSimpleAllocations{0};
std::atomic<int> gExtendedAllocations{0};
std::atomic<int> gExtendedFrees{0};

// Both hook sets sit directly on malloc, realloc and free, so a block obtained under one set can
// be released under the other or by the default functions.
void* countingAllocate(size_t size) {
    ++gSimpleAllocations;
    return std::malloc(size);
}
void* countingReallocate(void* pointer, size_t size) { return std::realloc(pointer, size); }
void countingFree(void* pointer) { std::free(pointer); }
void* countingAllocateEx(size_t size, const char* file, int) {
    EXPECT_NE(file, nullptr);
    ++gExtendedAllocations;
    return std::malloc(size);
}
void* countingReallocateEx(void* pointer, size_t size, const char*, int) { return std::realloc(pointer, size); }
void countingFreeEx(void* pointer, const char*, int) {
    ++gExtendedFrees;
    std::free(pointer);
}

// OpenSSL refuses new memory functions once it has allocated; the hooks must still reach
// nacre's own buffers and Jansson's values, and the refusal must be reported.
TEST(NacreAllocators, HooksReachNacreAndJanssonEvenWhenOpenSslRefuses) {
    // Makes sure OpenSSL has allocated at least once, so the refusal happens even when this test
    // runs alone.
    OPENSSL_free(OPENSSL_malloc(16));

    gSimpleAllocations = 0;
    // False reports OpenSSL's refusal only; the next lines show that the hooks were installed all
    // the same. Checks up to the reset below are EXPECTs, so a failed one doesn't leave the test
    // with the hooks still in place.
    EXPECT_FALSE(nacre_set_allocators(countingAllocate, countingReallocate, countingFree));
    EXPECT_EQ(nacre_allocator(), &countingAllocate);
    Encoded encoded = encode(false, "abc");
    EXPECT_EQ(encoded.text, "YWJj");
    EXPECT_EQ(gSimpleAllocations.load(), 1);
    json_t* value = _nacre_json_stringn("x", 1, nullptr);
    json_decref(value);
    // One allocation came from the encode above, so a total of 2 proves that Jansson used the
    // hook. It is a lower bound because Jansson may allocate more than once for a string.
    EXPECT_GE(gSimpleAllocations.load(), 2);

    // Extended hooks: the simple entry points forward to them with a source file.
    gExtendedAllocations = 0;
    gExtendedFrees = 0;
    EXPECT_FALSE(nacre_set_allocators_ex(countingAllocateEx, countingReallocateEx, countingFreeEx));
    EXPECT_EQ(nacre_allocator_ex(), &countingAllocateEx);
    encoded = encode(true, "abc");
    EXPECT_EQ(encoded.text, "YWJj");
    EXPECT_EQ(gExtendedAllocations.load(), 1);
    // The free comes from the wrapper's call to the simple deallocator, which shows that releases
    // are forwarded as well as allocations.
    EXPECT_EQ(gExtendedFrees.load(), 1);

    // Null hooks fall back to the system allocator.
    nacre_set_allocators(nullptr, nullptr, nullptr);
    // Counters are cleared after the switch, so any later increase would mean that an old hook is
    // still being reached.
    gSimpleAllocations = 0;
    gExtendedAllocations = 0;
    EXPECT_EQ(encode(false, "abc").text, "YWJj");
    EXPECT_EQ(gSimpleAllocations.load(), 0);
    EXPECT_EQ(gExtendedAllocations.load(), 0);
    // Resetting through the simple setter must leave the extended getters usable too, so a block
    // is taken and released through them.
    void* p = nacre_allocator_ex()(8, __FILE__, __LINE__);
    ASSERT_NE(p, nullptr);
    nacre_deallocator_ex()(p, __FILE__, __LINE__);
}

}  // namespace
