/*
 * Converts between bytes and Base64 text through two shared helpers, one per direction, each given
 * the library function for the wanted alphabet. The public overloads only bring their arguments
 * into pointer-and-length form and choose that function. A helper copies the library's output
 * buffer into a C++ object, wipes the buffer and then releases it; that order matters, since the
 * copy needs the bytes and the wipe needs live memory.
 */
#include "Utilities/Base64.h"

#include <cstdint>

#include <openssl/crypto.h>

#include "Jose/Nacre.h"

namespace {

using Encoder = bool (*)(const uint8_t*, size_t, char**, size_t*, nacre_error*);
using Decoder = bool (*)(const char*, size_t, uint8_t**, size_t*, nacre_error*);

std::string encodeWith(Encoder encoder, const unsigned char* bytes, size_t count) {
    // An empty vector may hand over a null pointer, so both cases end here before the library is
    // called.
    if (bytes == nullptr || count == 0) return {};
    char* text = nullptr;
    size_t length = 0;
    if (!encoder(bytes, count, &text, &length, nullptr)) return {};
    std::string result(text, length);
    // The bytes may be a key: neither they nor their text stay behind in freed memory.
    OPENSSL_cleanse(text, length);
    // The library allocated this buffer, so it goes back through the library's own deallocator.
    nacre_deallocator()(text);
    return result;
}

template <typename Result>
Result decodeWith(Decoder decoder, const std::string& text) {
    if (text.empty()) return {};
    // Sized once, so no copy of the text is left in a buffer given up on the way.
    std::string padded;
    padded.reserve(text.size() + 3);
    padded = text;
    // Fills up to a multiple of four: 6 characters give (4 - 2) % 4 = 2 signs. The outer remainder
    // turns 4 into 0 for a text of 8.
    padded.append((4 - padded.size() % 4) % 4, '=');
    uint8_t* bytes = nullptr;
    size_t length = 0;
    const bool decoded = decoder(padded.data(), padded.size(), &bytes, &length, nullptr);
    // Wiped before the result is tested, so a failed decode leaves no copy either.
    OPENSSL_cleanse(&padded[0], padded.size());
    if (!decoded) return {};
    Result result(bytes, bytes + length);
    OPENSSL_cleanse(bytes, length);
    nacre_deallocator()(bytes);
    return result;
}

}  // namespace

std::string Base64::encode(const unsigned char* bytes, int count) {
    // A negative count would read far past the caller's buffer.
    if (count <= 0) return {};
    return encodeWith(nacre_b64_encode, bytes, static_cast<size_t>(count));
}

std::string Base64::encode(const std::vector<unsigned char>& bytes) {
    return encodeWith(nacre_b64_encode, bytes.data(), bytes.size());
}

std::string Base64::encode(std::string_view bytes) {
    return encodeWith(nacre_b64_encode, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::vector<unsigned char> Base64::decode(const std::string& text) {
    return decodeWith<std::vector<unsigned char>>(nacre_b64_decode, text);
}

std::string Base64::URLEncode(const unsigned char* bytes, int count) {
    if (count <= 0) return {};
    return encodeWith(nacre_b64url_encode, bytes, static_cast<size_t>(count));
}

std::string Base64::URLEncode(const std::vector<unsigned char>& bytes) {
    return encodeWith(nacre_b64url_encode, bytes.data(), bytes.size());
}

std::string Base64::URLEncode(const std::string& bytes) {
    return encodeWith(nacre_b64url_encode, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// The result may hold zero bytes, so its size counts, not a terminator.
std::string Base64::URLDecode(const std::string& text) { return decodeWith<std::string>(nacre_b64url_decode, text); }
