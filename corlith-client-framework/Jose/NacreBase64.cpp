/*
 * Converts bytes to Base64 text and back. The four public functions only pick the alphabet and
 * padding rule; the shared encode() and decode() check the arguments, take a buffer from
 * nacre_allocator() and work through groups of 3 bytes or 4 characters, then the partial group at
 * the end. The out parameters are written only on success, when the caller takes over the buffer.
 */
#include "Jose/NacreInternal.h"

#include <cstdint>

#include <openssl/crypto.h>

namespace {

// A character's position is its 6-bit value, so the order must stay in step with sextet(), which
// computes the same mapping backwards.
constexpr char kStandardAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafeAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

bool encode(const uint8_t* input, size_t length, char** out, size_t* outLength, const char* alphabet, bool pad,
            nacre_error* error) {
    // Null input is accepted with length 0 and gives an empty string; decode() refuses null at any
    // length.
    if ((input == nullptr && length > 0) || out == nullptr || outLength == nullptr) {
        NACRE_SET_ERROR(error, NACRE_ERROR_INVALID_ARGUMENT, "_encode");
        return false;
    }
    // (length + 2) / 3 * 4 + 1 must not wrap.
    if (length > (SIZE_MAX - 1) / 4 * 3 - 2) {
        NACRE_SET_ERROR(error, NACRE_ERROR_NO_MEMORY, "_encode");
        return false;
    }
    // Sized for padded output plus the terminator: 4 bytes need 6 / 3 * 4 + 1 = 9. Unpadded text
    // may leave the end unused.
    char* text = static_cast<char*>(nacre_allocator()((length + 2) / 3 * 4 + 1));
    if (text == nullptr) {
        NACRE_SET_ERROR(error, NACRE_ERROR_NO_MEMORY, "_encode");
        return false;
    }
    size_t o = 0;
    size_t i = 0;
    for (; i + 3 <= length; i += 3) {
        const uint32_t group = (uint32_t(input[i]) << 16) | (uint32_t(input[i + 1]) << 8) | input[i + 2];
        text[o++] = alphabet[(group >> 18) & 0x3F];
        text[o++] = alphabet[(group >> 12) & 0x3F];
        text[o++] = alphabet[(group >> 6) & 0x3F];
        text[o++] = alphabet[group & 0x3F];
    }
    const size_t rest = length - i;
    // One byte left gives two characters, the second filled up with four zero bits: 0x4D becomes
    // 19 and 16, "TQ", then "==" when padding.
    if (rest == 1) {
        text[o++] = alphabet[input[i] >> 2];
        text[o++] = alphabet[(input[i] & 0x03) << 4];
        if (pad) {
            text[o++] = '=';
            text[o++] = '=';
        }
    } else if (rest == 2) {
        // Two bytes left give three characters, the last with two zero bits: 0x4D 0x61 becomes 19,
        // 22 and 4, "TWE".
        text[o++] = alphabet[input[i] >> 2];
        text[o++] = alphabet[((input[i] & 0x03) << 4) | (input[i + 1] >> 4)];
        text[o++] = alphabet[(input[i + 1] & 0x0F) << 2];
        if (pad) text[o++] = '=';
    }
    text[o] = '\0';
    *out = text;
    *outLength = o;
    return true;
}

// The 6-bit value of a character of either alphabet, or -1.
int sextet(char c, bool urlSafe) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (urlSafe) {
        if (c == '-') return 62;
        if (c == '_') return 63;
    } else {
        if (c == '+') return 62;
        if (c == '/') return 63;
    }
    return -1;
}

bool decode(const char* input, size_t length, uint8_t** out, size_t* outLength, bool urlSafe, nacre_error* error) {
    if (input == nullptr || out == nullptr || outLength == nullptr) {
        NACRE_SET_ERROR(error, NACRE_ERROR_INVALID_ARGUMENT, "_decode");
        return false;
    }
    // A single character beyond full groups carries 6 bits, too few for a byte. The length tested
    // includes any "=".
    if (length % 4 == 1 || (!urlSafe && length % 4 != 0)) {
        NACRE_SET_ERROR(error, NACRE_ERROR_INVALID_ARGUMENT, "_decode");
        return false;
    }
    // The extra 3 bytes cover a partial group and keep the buffer non-empty for length 0: 7
    // characters reserve 6 bytes and yield at most 5.
    uint8_t* bytes = static_cast<uint8_t*>(nacre_allocator()(length / 4 * 3 + 3));
    if (bytes == nullptr) {
        NACRE_SET_ERROR(error, NACRE_ERROR_NO_MEMORY, "_decode");
        return false;
    }
    size_t o = 0;
    uint32_t group = 0;
    int pending = 0;
    for (size_t i = 0; i < length && input[i] != '='; ++i) {
        const int value = sextet(input[i], urlSafe);
        if (value < 0) {
            // What was decoded so far may be part of a key.
            OPENSSL_cleanse(bytes, o);
            nacre_deallocator()(bytes);
            NACRE_SET_ERROR(error, NACRE_ERROR_INVALID_ARGUMENT, "_decode");
            return false;
        }
        // Earlier characters end up in the higher bits, so four of them form 24 bits that are cut
        // into bytes from the top.
        group = (group << 6) | uint32_t(value);
        if (++pending == 4) {
            bytes[o++] = uint8_t(group >> 16);
            bytes[o++] = uint8_t(group >> 8);
            bytes[o++] = uint8_t(group);
            group = 0;
            pending = 0;
        }
    }
    // Two characters hold 12 bits: one byte above 4 filler bits. "TQ" gives 1232, and 1232 >> 4 is
    // 0x4D.
    if (pending == 2) {
        bytes[o++] = uint8_t(group >> 4);
    } else if (pending == 3) {
        // Three characters hold 18 bits: two bytes above 2 filler bits.
        bytes[o++] = uint8_t(group >> 10);
        bytes[o++] = uint8_t(group >> 2);
    }
    // Empty data still succeeds with a buffer the caller must release; its first byte is set so
    // that it is never uninitialized.
    if (o == 0) bytes[0] = 0;
    *out = bytes;
    *outLength = o;
    return true;
}

}  // namespace

bool nacre_b64_encode(const uint8_t* input, size_t length, char** out, size_t* outLength, nacre_error* error) {
    return encode(input, length, out, outLength, kStandardAlphabet, true, error);
}

bool nacre_b64url_encode(const uint8_t* input, size_t length, char** out, size_t* outLength, nacre_error* error) {
    return encode(input, length, out, outLength, kUrlSafeAlphabet, false, error);
}

bool nacre_b64_decode(const char* input, size_t length, uint8_t** out, size_t* outLength, nacre_error* error) {
    return decode(input, length, out, outLength, false, error);
}

bool nacre_b64url_decode(const char* input, size_t length, uint8_t** out, size_t* outLength, nacre_error* error) {
    return decode(input, length, out, outLength, true, error);
}
