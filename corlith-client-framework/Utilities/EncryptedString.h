#pragma once

#include <array>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace crypto {

// A failure of the cryptographic library that the caller cannot work around.
class exception : public std::exception {
public:
    explicit exception(std::string message) : mMessage(std::move(message)) {}
    const char* what() const noexcept override { return mMessage.c_str(); }

private:
    std::string mMessage;
};

}  // namespace crypto

namespace corlith {

// Frees a deciphered text after overwriting all of its storage with zeros.
struct secure_string_deleter {
    void operator()(std::string* text) const noexcept;
};

using secure_string = std::unique_ptr<std::string, secure_string_deleter>;

// One text kept enciphered with AES-256-CTR under a key that exists only in this process
// (drawn once before main) and an initialisation vector of its own. Immutable once made,
// so any number of threads may decipher it at once. The cipher text is as long as the text.
template <typename CharT>
class string_buffer {
public:
    // Throws crypto::exception when no random initialisation vector can be drawn.
    string_buffer(const CharT* text, std::size_t length);

    string_buffer(const string_buffer&) = delete;
    string_buffer& operator=(const string_buffer&) = delete;

    // A new plain copy, or an empty one when deciphering fails.
    secure_string decipher() const;

private:
    std::vector<unsigned char> mCipherText;
    std::array<unsigned char, 16> mIv{};
};

using std_string_buffer = string_buffer<char>;
// The framework's string type holds the same UTF-8 bytes as std::string.
using corlith_string_buffer = string_buffer<char>;

// What tells the two encrypted string types apart: their buffer and their twin, the type
// each can be made from (its text converted to this type's string form).
struct corlith_string_kind;
struct std_string_kind {
    using buffer = std_string_buffer;
    using twin = corlith_string_kind;
};
struct corlith_string_kind {
    using buffer = corlith_string_buffer;
    using twin = std_string_kind;
};

// A secret (client secret, token, password) that stays enciphered while it sits in memory.
// The plain text exists only in what str() hands out, which is wiped when released; nothing
// caches it and nothing here prints it. Copies share the cipher text; assigning makes a new
// one. Values mean nothing in another process.
//
// Several threads may read one value at once; assigning to or clearing a value while another
// thread uses that same value object is not allowed. Constructors and assignments that take
// a text throw crypto::exception when the random generator fails (the value is unchanged).
template <typename Kind>
class basic_encrypted_string {
public:
    using twin_type = basic_encrypted_string<typename Kind::twin>;

    basic_encrypted_string() = default;
    // A null pointer holds nothing.
    basic_encrypted_string(const char* text);
    basic_encrypted_string(const std::string& text);
    basic_encrypted_string(const basic_encrypted_string& other) = default;
    // Deciphers the twin and enciphers its text, converted, anew.
    basic_encrypted_string(const twin_type& other);

    basic_encrypted_string& operator=(const basic_encrypted_string& other) = default;
    basic_encrypted_string& operator=(const char* text);
    basic_encrypted_string& operator=(const std::string& text);

    // The plain text (empty for a value that holds nothing), wiped when released.
    secure_string str() const;
    void clear() { mBuffer.reset(); }
    // Deciphers to answer.
    bool empty() const;
    // Deciphers and compares byte for byte.
    bool equals(const char* text, std::size_t length) const;

private:
    std::shared_ptr<const typename Kind::buffer> mBuffer;
};

using encrypted_std_string = basic_encrypted_string<std_string_kind>;
// The twin of encrypted_std_string over the framework's string type.
using encrypted_corlith_string = basic_encrypted_string<corlith_string_kind>;

// Both sides are deciphered and compared byte for byte; a null C string is the empty text.
template <typename Kind>
bool operator==(const basic_encrypted_string<Kind>& a, const basic_encrypted_string<Kind>& b) {
    const secure_string plain = b.str();
    return a.equals(plain->data(), plain->size());
}
template <typename Kind>
bool operator==(const basic_encrypted_string<Kind>& a, const char* b) {
    return a.equals(b == nullptr ? "" : b, b == nullptr ? 0 : std::char_traits<char>::length(b));
}
template <typename Kind>
bool operator!=(const basic_encrypted_string<Kind>& a, const basic_encrypted_string<Kind>& b) {
    return !(a == b);
}
template <typename Kind>
bool operator!=(const basic_encrypted_string<Kind>& a, const char* b) {
    return !(a == b);
}

extern template class basic_encrypted_string<std_string_kind>;
extern template class basic_encrypted_string<corlith_string_kind>;

}  // namespace corlith
