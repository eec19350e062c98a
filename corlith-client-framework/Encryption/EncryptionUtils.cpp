/*
 * Draws random bytes with their base64 text, and enciphers or deciphers buffers through OpenSSL
 * under a key made by masking decoded key text. Both directions take the same path: generate_key()
 * yields the material, KeyBytes holds it for the call, the IV and key lengths are checked, and
 * runCipher() does one pass. runCipher() hands bare pointers to OpenSSL, so those length checks
 * must come before it. The state shared between calls is the replaceable random source, which is
 * read without a lock.
 */
#include "Encryption/EncryptionUtils.h"

#include <climits>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "Core/Assert.h"
#include "Core/LogMacros.h"
#include "Utilities/Base64.h"

namespace encryption {

namespace overrideable {
// Any result but 1 counts as failure in generateRandomData(), which covers both 0 and -1 from
// RAND_bytes.
std::function<int(unsigned char*, int)> g_randomBytesFunc = [](unsigned char* buffer, int count) {
    return RAND_bytes(buffer, count);
};
}  // namespace overrideable

namespace {

using CipherContextPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Key material held only for one call; wiped before its memory goes back.
class KeyBytes {
public:
    // The vector is moved in, so the buffer that generate_key() filled is the one the destructor
    // wipes, on an early return or an exception alike. Deleting the copies also rules out moving,
    // so no second holder of the bytes can arise.
    explicit KeyBytes(std::vector<unsigned char> bytes) : mBytes(std::move(bytes)) {}
    ~KeyBytes() { OPENSSL_cleanse(mBytes.data(), mBytes.size()); }
    KeyBytes(const KeyBytes&) = delete;
    KeyBytes& operator=(const KeyBytes&) = delete;
    const std::vector<unsigned char>& bytes() const { return mBytes; }

private:
    std::vector<unsigned char> mBytes;
};

bool isLongEnough(const KeyBytes& key, const EVP_CIPHER* cipher) {
    const int needed = EVP_CIPHER_get_key_length(cipher);
    // A longer key passes, since OpenSSL reads just the cipher's key length: of 36 bytes of
    // material AES-256 takes the first 32.
    if (needed > 0 && key.bytes().size() >= static_cast<std::size_t>(needed)) return true;
    CORLITH_LOG_ERROR("key length required is : " << needed << " bytes.");
    return false;
}

// One pass of `cipher` over `input`; the bytes written by the update and the final step, or
// false when either fails.
bool runCipher(const EVP_CIPHER* cipher, bool encrypt, const KeyBytes& key, const std::vector<unsigned char>& iv,
               const unsigned char* input, std::size_t size, std::vector<unsigned char>& result) {
    // With a block of 16 the limit below is 2147483631 bytes, which also keeps the int sum of the
    // two written counts from overflowing.
    const int blockSize = EVP_CIPHER_get_block_size(cipher);
    // The cipher step counts in int; leave room for the padding block.
    if (size > static_cast<std::size_t>(INT_MAX - blockSize)) return false;
    CipherContextPtr context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context) return false;
    // Reads the cipher's full key and IV lengths whatever the vectors hold; the callers have
    // compared both sizes by now.
    if (EVP_CipherInit_ex(context.get(), cipher, nullptr, key.bytes().data(), iv.data(), encrypt ? 1 : 0) != 1) {
        return false;
    }
    // One block more than the input, as padding needs: 20 bytes in give 16 from the update and 16
    // from the final step, 32 in a buffer of 36.
    std::vector<unsigned char> buffer(size + static_cast<std::size_t>(blockSize));
    int written = 0;
    if (EVP_CipherUpdate(context.get(), buffer.data(), &written, input, static_cast<int>(size)) != 1) return false;
    int finalWritten = 0;
    // When deciphering, this is where wrong padding shows. The update may have put plain text in
    // the buffer by then, hence the wipe.
    if (EVP_CipherFinal_ex(context.get(), buffer.data() + written, &finalWritten) != 1) {
        OPENSSL_cleanse(buffer.data(), buffer.size());
        return false;
    }
    buffer.resize(static_cast<std::size_t>(written + finalWritten));
    result.swap(buffer);
    // After the swap the buffer holds the caller's former result, so this wipes the old content
    // and not the new.
    OPENSSL_cleanse(buffer.data(), buffer.size());
    return true;
}

}  // namespace

RandomData generateRandomData(std::size_t size, bool urlSafe) {
    if (size == 0) {
        CORLITH_ASSERT(size > 0);
        throw std::invalid_argument("input size must be greater than 0");
    }
    // The generator counts in int: a larger request would be cut short without a word.
    if (size > static_cast<std::size_t>(INT_MAX)) throw std::invalid_argument("input size is too large");
    std::vector<unsigned char> bytes(size);
    if (overrideable::g_randomBytesFunc(bytes.data(), static_cast<int>(size)) != 1) {
        CORLITH_LOG_ERROR("There was an error generating random data");
        throw insufficient_entropy_exception("OrvanSSL RAND_bytes was not able to return enough random data");
    }
    std::string encoded = urlSafe ? Base64::URLEncode(bytes) : Base64::encode(bytes);
    if (encoded.empty()) {
        CORLITH_LOG_ERROR("There was an error base64Encoding the data");
        throw insufficient_entropy_exception("Unable to base64 random data");
    }
    return RandomData{std::move(bytes), std::move(encoded)};
}

std::vector<unsigned char> generate_key(const std::string& mask, const std::string& keyText) {
    std::vector<unsigned char> key = Base64::decode(keyText);
    if (key.empty()) {
        CORLITH_ASSERT(false);
        CORLITH_LOG_ERROR("Failed to base64 decode the encryption key. Decoded key is empty.");
        throw insufficient_entropy_exception("Unable to base64 decode encryption key");
    }
    // Stops at the shorter of the two, so bytes past the mask stay as decoded: a 2-byte mask
    // changes bytes 0 and 1 of a 32-byte key. A key byte 0x41 under a mask byte 0x0F becomes 0x4E.
    for (std::size_t i = 0; i < key.size() && i < mask.size(); ++i) key[i] ^= static_cast<unsigned char>(mask[i]);
    return key;
}

bool checkCipherIVLength(const EVP_CIPHER* cipher, std::size_t ivLength) {
    const int required = EVP_CIPHER_get_iv_length(cipher);
    if (required >= 0 && ivLength == static_cast<std::size_t>(required)) return true;
    CORLITH_LOG_ERROR("iv length required is : " << required << " bytes.");
    return false;
}

bool encryptAES256(const std::string& mask, const std::string& plaintext, std::vector<unsigned char> iv,
                   const std::string& keyText, std::vector<unsigned char>& output) {
    if (plaintext.empty()) return false;
    // The key comes before the IV check here, so key text that decodes to nothing throws even when
    // the IV length is wrong too; decryptWithCipher() returns false in that case.
    const KeyBytes key(generate_key(mask, keyText));
    const EVP_CIPHER* cipher = EVP_aes_256_cbc();
    if (!checkCipherIVLength(cipher, iv.size())) return false;
    if (!isLongEnough(key, cipher)) return false;
    return runCipher(cipher, true, key, iv, reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
                     output);
}

bool decryptWithCipher(const std::string& mask, const std::vector<unsigned char>& cipherText,
                       std::vector<unsigned char> iv, const std::string& keyText, const EVP_CIPHER* cipher,
                       std::string& output) {
    // The null test must stand first, since the length check asks the cipher for its IV size.
    if (cipher == nullptr || !checkCipherIVLength(cipher, iv.size())) return false;
    const KeyBytes key(generate_key(mask, keyText));
    if (!isLongEnough(key, cipher)) return false;
    std::vector<unsigned char> plain;
    if (!runCipher(cipher, false, key, iv, cipherText.data(), cipherText.size(), plain)) return false;
    // Built in place and swapped in: assigning from the bytes would pass the plain text through
    // a temporary string that is freed unwiped. The output's old text is wiped as it goes.
    std::string text(plain.size(), '\0');
    // Success can mean no text at all: a single block of nothing but padding deciphers to 0 bytes.
    // The copy is then skipped, as data() may be null for an empty vector.
    if (!plain.empty()) std::memcpy(&text[0], plain.data(), plain.size());
    OPENSSL_cleanse(plain.data(), plain.size());
    output.swap(text);
    OPENSSL_cleanse(&text[0], text.size());
    return true;
}

bool decryptAES256(const std::string& mask, const std::vector<unsigned char>& cipherText, std::vector<unsigned char> iv,
                   const std::string& keyText, std::string& output) {
    return decryptWithCipher(mask, cipherText, std::move(iv), keyText, EVP_aes_256_cbc(), output);
}

bool decryptAES128(const std::string& mask, const std::vector<unsigned char>& cipherText, std::vector<unsigned char> iv,
                   const std::string& keyText, std::string& output) {
    // Needs 16 bytes of key where decryptAES256() needs 32, so material of 24 bytes works here and
    // is refused there.
    return decryptWithCipher(mask, cipherText, std::move(iv), keyText, EVP_aes_128_cbc(), output);
}

}  // namespace encryption
