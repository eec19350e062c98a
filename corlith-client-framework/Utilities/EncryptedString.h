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

class encrypted_corlith_string;

// A secret (client secret, token, password) that stays enciphered while it sits in memory.
// The plain text exists only in what str() hands out, which is wiped when released; nothing
// caches it and nothing here prints it. Copies share the cipher text; assigning makes a new
// one. Values mean nothing in another process.
//
// Several threads may read one value at once; assigning to or clearing a value while another
// thread uses that same value object is not allowed. Constructors and assignments that take
// a text throw crypto::exception when the random generator fails (the value is unchanged).
class encrypted_std_string {
public:
    encrypted_std_string() = default;
    // A null pointer holds nothing.
    encrypted_std_string(const char* text);
    encrypted_std_string(const std::string& text);
    encrypted_std_string(const encrypted_std_string& other) = default;
    encrypted_std_string(const encrypted_corlith_string& other);

    encrypted_std_string& operator=(const encrypted_std_string& other) = default;
    encrypted_std_string& operator=(const char* text);
    encrypted_std_string& operator=(const std::string& text);

    // The plain text (empty for a value that holds nothing), wiped when released.
    secure_string str() const;
    void clear() { mBuffer.reset(); }
    // Deciphers to answer.
    bool empty() const;

private:
    std::shared_ptr<const std_string_buffer> mBuffer;
};

// The twin of encrypted_std_string over the framework's string type.
class encrypted_corlith_string {
public:
    encrypted_corlith_string() = default;
    encrypted_corlith_string(const char* text);
    encrypted_corlith_string(const std::string& text);
    encrypted_corlith_string(const encrypted_corlith_string& other) = default;
    encrypted_corlith_string(const encrypted_std_string& other);

    encrypted_corlith_string& operator=(const encrypted_corlith_string& other) = default;
    encrypted_corlith_string& operator=(const char* text);
    encrypted_corlith_string& operator=(const std::string& text);

    secure_string str() const;
    void clear() { mBuffer.reset(); }
    bool empty() const;

private:
    std::shared_ptr<const corlith_string_buffer> mBuffer;
};

// Both sides are deciphered and compared byte for byte.
bool operator==(const encrypted_std_string& a, const encrypted_std_string& b);
bool operator==(const encrypted_std_string& a, const char* b);
bool operator!=(const encrypted_std_string& a, const encrypted_std_string& b);
bool operator!=(const encrypted_std_string& a, const char* b);
bool operator==(const encrypted_corlith_string& a, const encrypted_corlith_string& b);
bool operator==(const encrypted_corlith_string& a, const char* b);
bool operator!=(const encrypted_corlith_string& a, const encrypted_corlith_string& b);
bool operator!=(const encrypted_corlith_string& a, const char* b);

}  // namespace corlith
