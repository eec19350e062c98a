#include "Utilities/EncryptedString.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "Base/StringUtils.h"

namespace corlith {
namespace {

constexpr const char* kRandFailed = "RAND_Bytes failed to generate random bytes";
constexpr std::size_t kKeyLength = 32;
// EVP takes int lengths; longer texts go through in pieces (counter mode is a stream).
constexpr std::size_t kMaxPiece = INT_MAX / 2;

using Key = std::array<unsigned char, kKeyLength>;

const Key& processKey() {
    static const Key key = [] {
        Key drawn{};
        if (RAND_bytes(drawn.data(), static_cast<int>(drawn.size())) != 1) {
            throw crypto::exception(kRandFailed);
        }
        return drawn;
    }();
    return key;
}

// Drawn before main: a generator that cannot give a key stops the process at start-up
// rather than at the first secret.
const Key& gKeyDrawnAtStart = processKey();

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};

// Runs AES-256-CTR over `length` bytes into `out` (room for length + one block); the count
// written, or -1 when a cipher step fails.
long long runCtr(bool encrypt, const unsigned char* iv, const unsigned char* in, std::size_t length,
                 unsigned char* out) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> context(EVP_CIPHER_CTX_new());
    if (!context ||
        EVP_CipherInit_ex(context.get(), EVP_aes_256_ctr(), nullptr, processKey().data(), iv, encrypt ? 1 : 0) != 1) {
        return -1;
    }
    long long written = 0;
    for (std::size_t done = 0; done < length;) {
        const std::size_t piece = std::min(kMaxPiece, length - done);
        int pieceOut = 0;
        if (EVP_CipherUpdate(context.get(), out + written, &pieceOut, in + done, static_cast<int>(piece)) != 1) {
            return -1;
        }
        written += pieceOut;
        done += piece;
    }
    int finalOut = 0;
    if (EVP_CipherFinal_ex(context.get(), out + written, &finalOut) != 1) {
        return -1;
    }
    return written + finalOut;
}

// Zeroes a plain-text work buffer however the function that owns it is left.
class WipeOnExit {
public:
    explicit WipeOnExit(std::vector<unsigned char>& bytes) : mBytes(bytes) {}
    ~WipeOnExit() { OPENSSL_cleanse(mBytes.data(), mBytes.size()); }
    WipeOnExit(const WipeOnExit&) = delete;
    WipeOnExit& operator=(const WipeOnExit&) = delete;

private:
    std::vector<unsigned char>& mBytes;
};

template <typename Buffer>
std::shared_ptr<const Buffer> encipher(const char* text, std::size_t length) {
    return std::make_shared<const Buffer>(text, length);
}

template <typename Buffer>
secure_string decipher(const std::shared_ptr<const Buffer>& buffer) {
    return buffer ? buffer->decipher() : secure_string(new std::string());
}

}  // namespace

void secure_string_deleter::operator()(std::string* text) const noexcept {
    if (text == nullptr) {
        return;
    }
    // Growing to the capacity never reallocates and lets the wipe reach the unused tail,
    // which may still hold bytes of a longer earlier content.
    text->resize(text->capacity());
    OPENSSL_cleanse(&(*text)[0], text->size());
    delete text;
}

template <typename CharT>
string_buffer<CharT>::string_buffer(const CharT* text, std::size_t length) {
    static_assert(sizeof(CharT) == 1, "the cipher works on bytes");
    if (RAND_bytes(mIv.data(), static_cast<int>(mIv.size())) != 1) {
        throw crypto::exception(kRandFailed);
    }
    mCipherText.assign(length + EVP_MAX_BLOCK_LENGTH, 0);
    const long long written =
        runCtr(true, mIv.data(), reinterpret_cast<const unsigned char*>(text), length, mCipherText.data());
    // With a valid key and vector the cipher does not fail; if it ever does, the buffer
    // holds the empty text rather than bytes that would decipher to garbage.
    mCipherText.resize(written < 0 ? 0 : static_cast<std::size_t>(written));
}

template <typename CharT>
secure_string string_buffer<CharT>::decipher() const {
    secure_string plain(new std::string());
    if (mCipherText.empty()) {
        return plain;
    }
    std::vector<unsigned char> out(mCipherText.size() + EVP_MAX_BLOCK_LENGTH, 0);
    WipeOnExit wipe(out);
    const long long written = runCtr(false, mIv.data(), mCipherText.data(), mCipherText.size(), out.data());
    if (written > 0) {
        plain->assign(reinterpret_cast<const char*>(out.data()), static_cast<std::size_t>(written));
    }
    return plain;
}

template class string_buffer<char>;

// --- encrypted strings -------------------------------------------------------------

namespace {

std::string twinText(std_string_kind, const std::string& corlithText) {
    return StringUtils::fromCorlithString(corlithText);
}

std::string twinText(corlith_string_kind, const std::string& stdText) { return StringUtils::toCorlithString(stdText); }

}  // namespace

template <typename Kind>
basic_encrypted_string<Kind>::basic_encrypted_string(const char* text) {
    if (text != nullptr) {
        mBuffer = encipher<typename Kind::buffer>(text, std::strlen(text));
    }
}

template <typename Kind>
basic_encrypted_string<Kind>::basic_encrypted_string(const std::string& text)
    : mBuffer(encipher<typename Kind::buffer>(text.data(), text.size())) {}

template <typename Kind>
basic_encrypted_string<Kind>::basic_encrypted_string(const twin_type& other) {
    const auto plain = other.str();
    const secure_string converted(new std::string(twinText(Kind(), *plain)));
    mBuffer = encipher<typename Kind::buffer>(converted->data(), converted->size());
}

template <typename Kind>
basic_encrypted_string<Kind>& basic_encrypted_string<Kind>::operator=(const char* text) {
    // Built before it replaces anything, so a throwing generator leaves the value as it was.
    auto buffer = text == nullptr ? nullptr : encipher<typename Kind::buffer>(text, std::strlen(text));
    mBuffer = std::move(buffer);
    return *this;
}

template <typename Kind>
basic_encrypted_string<Kind>& basic_encrypted_string<Kind>::operator=(const std::string& text) {
    mBuffer = encipher<typename Kind::buffer>(text.data(), text.size());
    return *this;
}

template <typename Kind>
secure_string basic_encrypted_string<Kind>::str() const {
    return decipher(mBuffer);
}

template <typename Kind>
bool basic_encrypted_string<Kind>::empty() const {
    return str()->empty();
}

template <typename Kind>
bool basic_encrypted_string<Kind>::equals(const char* text, std::size_t length) const {
    const secure_string plain = str();
    return plain->size() == length && std::memcmp(plain->data(), text, length) == 0;
}

template class basic_encrypted_string<std_string_kind>;
template class basic_encrypted_string<corlith_string_kind>;

}  // namespace corlith
