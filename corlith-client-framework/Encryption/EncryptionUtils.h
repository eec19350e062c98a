#pragma once

#include <cstddef>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <openssl/evp.h>

// Random data and AES-CBC under a key derived from base64 key material and a mask text.
//
// Re-entrant and callable from any thread: each call owns its cipher context and buffers.
// Failures are a false result with the output untouched; only randomness and unusable key
// material throw (insufficient_entropy_exception), and a size of 0 (std::invalid_argument).
namespace encryption {

// Random data could not be drawn or encoded, or key material cannot be used.
class insufficient_entropy_exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Random bytes with their text: base64url without padding, or standard base64 with it.
struct RandomData {
    std::vector<unsigned char> bytes;
    std::string encoded;
};

namespace overrideable {
// Fills the buffer with random bytes; 1 on success, as OpenSSL's RAND_bytes answers. Set to
// RAND_bytes during static initialisation; replace it, if at all, before other threads use it.
extern std::function<int(unsigned char* buffer, int count)> g_randomBytesFunc;
}  // namespace overrideable

// `size` random bytes (1 to INT_MAX) and their text. Throws std::invalid_argument for 0 (after
// the assertion "size > 0") or a larger size, insufficient_entropy_exception when the
// generator fails.
RandomData generateRandomData(std::size_t size, bool urlSafe);

// The key material of the base64 `keyText`, its first bytes combined by exclusive-or with the
// bytes of `mask` (a longer mask contributes only as many bytes as the material has). Throws
// insufficient_entropy_exception when the text decodes to nothing.
std::vector<unsigned char> generate_key(const std::string& mask, const std::string& keyText);

// Whether `ivLength` is the cipher's; logs the length it needs otherwise.
bool checkCipherIVLength(const EVP_CIPHER* cipher, std::size_t ivLength);

// AES-256-CBC with PKCS#7 padding: `output` becomes the whole cipher text (the plaintext
// rounded up to the next 16 bytes, a full block more when it is a multiple of 16). False for
// an empty plaintext (before any key work), a wrong IV length, a derived key shorter than the
// cipher's (it is never read past its end), or a failing cipher step.
bool encryptAES256(const std::string& mask, const std::string& plaintext, std::vector<unsigned char> iv,
                   const std::string& keyText, std::vector<unsigned char>& output);

// Deciphers with `cipher` (CBC, PKCS#7): `output` becomes the plain text. The IV length is
// checked first, before any key work; false too for a short key, a bad padding or a failing
// step.
bool decryptWithCipher(const std::string& mask, const std::vector<unsigned char>& cipherText,
                       std::vector<unsigned char> iv, const std::string& keyText, const EVP_CIPHER* cipher,
                       std::string& output);
bool decryptAES256(const std::string& mask, const std::vector<unsigned char>& cipherText, std::vector<unsigned char> iv,
                   const std::string& keyText, std::string& output);
bool decryptAES128(const std::string& mask, const std::vector<unsigned char>& cipherText, std::vector<unsigned char> iv,
                   const std::string& keyText, std::string& output);

}  // namespace encryption
