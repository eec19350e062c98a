/*
 * Computes SHA-256, SHA-512, SHA-1 and HMAC results through OpenSSL. Apart from HMAC, which uses
 * OpenSSL's one-call function, input flows into a Digest, which owns the OpenSSL context and
 * remembers a failure, so callers check only the optional that finish() returns. Raw bytes are
 * turned into text or a guid afterwards, and a failure passes through those steps as an empty
 * optional or a default guid. File hashing adds a loop of positional reads, and Sha256Stream keeps
 * one Digest alive between calls until it is finished.
 */
#include "Utilities/HashUtils.h"

#include <algorithm>
#include <climits>
#include <memory>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "Core/LogMacros.h"
#include "platform/system/SafeFiles.h"

namespace {

// In-memory bytes are fed in pieces of this size; the split does not alter the digest.
constexpr size_t kChunkSize = 1024;
// Large enough that reading costs little beside the digest itself.
constexpr size_t kFileChunkSize = 262144;

struct ContextDeleter {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextDeleter>;

// The high four bits come first, so the byte 0xA7 becomes "a7".
std::string toHex(const unsigned char* bytes, size_t count) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(count * 2, '0');
    for (size_t i = 0; i < count; ++i) {
        text[2 * i] = kDigits[bytes[i] >> 4];
        text[2 * i + 1] = kDigits[bytes[i] & 0x0F];
    }
    return text;
}

// One digest over a sequence of pieces; any failing step poisons the result.
class Digest {
public:
    // The order of the && tests matters: a failed allocation or a null algorithm leaves mOk false
    // before OpenSSL is handed either.
    explicit Digest(const EVP_MD* algorithm) : mContext(EVP_MD_CTX_new()) {
        mOk = mContext && algorithm && EVP_DigestInit_ex(mContext.get(), algorithm, nullptr) == 1;
    }

    void update(const void* data, size_t count) {
        if (mOk) mOk = EVP_DigestUpdate(mContext.get(), data, count) == 1;
    }

    // Call once and last: OpenSSL accepts no more data on a finalised context until it is
    // initialised again.
    std::optional<HashUtils::Bytes> finish() {
        if (!mOk) return std::nullopt;
        unsigned char buffer[EVP_MAX_MD_SIZE] = {};
        unsigned int length = 0;
        if (EVP_DigestFinal_ex(mContext.get(), buffer, &length) != 1) return std::nullopt;
        // The buffer has room for the largest digest, so only the length OpenSSL reports is
        // copied, 32 bytes for SHA-256.
        return HashUtils::Bytes(buffer, buffer + length);
    }

private:
    Context mContext;
    bool mOk = false;
};

std::optional<HashUtils::Bytes> digestStrings(const EVP_MD* algorithm, const HashUtils::Strings& strings) {
    Digest digest(algorithm);
    // No lengths are mixed in, so {"ab", "c"} and {"a", "bc"} give the same digest.
    for (const auto& text : strings) digest.update(text.data(), text.size());
    return digest.finish();
}

std::optional<HashUtils::Bytes> digestBytes(const EVP_MD* algorithm, const HashUtils::Bytes& bytes) {
    Digest digest(algorithm);
    // 2500 bytes go in as 1024, 1024 and 452. An empty vector skips the loop and yields the digest
    // of empty input.
    for (size_t offset = 0; offset < bytes.size(); offset += kChunkSize)
        digest.update(bytes.data() + offset, std::min(kChunkSize, bytes.size() - offset));
    return digest.finish();
}

std::optional<std::string> asText(const std::optional<HashUtils::Bytes>& bytes) {
    if (!bytes) return std::nullopt;
    return toHex(bytes->data(), bytes->size());
}

corlith::guid asGuid(std::optional<HashUtils::Bytes> bytes) {
    corlith::guid result;
    if (bytes) {
        // Cuts the 32 bytes of a SHA-256 to the 16 a guid holds; the zero fill would matter only
        // for a shorter digest.
        bytes->resize(16, 0);
        result = *bytes;
    }
    return result;
}

}  // namespace

std::optional<std::string> HashUtils::sha256File(const std::string& path) { return sha256File(path, nullptr, nullptr); }

std::optional<std::string> HashUtils::sha256File(const std::string& path, const FileProgress& progress,
                                                 const std::function<bool()>& stop) {
    std::unique_ptr<platform::ReadOnlyFile> file;
    // A true result means the open failed, as with an error code; the same holds for readAt below.
    if (platform::ReadOnlyFile::open(path, file)) {
        CORLITH_LOG_ERROR("Cannot open input file");
        return std::nullopt;
    }
    return sha256File(*file, progress, stop);
}

std::optional<std::string> HashUtils::sha256File(platform::ReadOnlyFile& file, const FileProgress& progress,
                                                 const std::function<bool()>& stop) {
    // The size serves only the progress reports. The loop ends at a read of zero bytes, so if the
    // file grows meanwhile, the bytes read can exceed this figure.
    const auto size = static_cast<uint64_t>(file.size());
    if (progress) progress(0, size);
    Digest digest(EVP_sha256());
    std::vector<unsigned char> chunk(kFileChunkSize);
    uint64_t done = 0;
    for (;;) {
        // Asked before the first read too, and once more before the read that finds the end, so a
        // stop can still discard a file whose bytes are all hashed.
        if (stop && stop()) return std::nullopt;
        std::size_t count = 0;
        // A read error (a failing disk) must not pass for the digest of a shorter file.
        if (file.readAt(done, chunk.data(), chunk.size(), count)) {
            CORLITH_LOG_ERROR("Cannot read input file");
            return std::nullopt;
        }
        if (count == 0) break;
        digest.update(chunk.data(), static_cast<size_t>(count));
        done += static_cast<uint64_t>(count);
        if (progress) progress(done, size);
    }
    return asText(digest.finish());
}

std::optional<std::string> HashUtils::sha256binary(const Bytes& bytes) {
    return asText(digestBytes(EVP_sha256(), bytes));
}

std::optional<HashUtils::Bytes> HashUtils::binarySha256binary(const Bytes& bytes) {
    return digestBytes(EVP_sha256(), bytes);
}

std::optional<std::string> HashUtils::sha256Strings(const Strings& strings) {
    return asText(digestStrings(EVP_sha256(), strings));
}

std::optional<HashUtils::Bytes> HashUtils::binarySha256Strings(const Strings& strings) {
    return digestStrings(EVP_sha256(), strings);
}

std::optional<std::string> HashUtils::sha512Strings(const Strings& strings) {
    return asText(digestStrings(EVP_sha512(), strings));
}

std::optional<HashUtils::Bytes> HashUtils::binarySha512Strings(const Strings& strings) {
    return digestStrings(EVP_sha512(), strings);
}

std::optional<std::string> HashUtils::sha1Strings(const Strings& strings) {
    return asText(digestStrings(EVP_sha1(), strings));
}

std::optional<HashUtils::Bytes> HashUtils::binarySha1Strings(const Strings& strings) {
    return digestStrings(EVP_sha1(), strings);
}

corlith::guid HashUtils::hashStringsToGuid(const Strings& strings) { return asGuid(binarySha256Strings(strings)); }

corlith::guid HashUtils::hashBinaryToGuid(const Bytes& bytes) { return asGuid(binarySha256binary(bytes)); }

std::optional<std::string> HashUtils::hmacString(const std::string& source, const std::string& salt) {
    if (source.empty()) {
        CORLITH_LOG_ERROR("Source canot be empty for hmac calculation");
        return std::nullopt;
    }
    if (salt.empty()) {
        CORLITH_LOG_ERROR("Salt canot be empty for hmac calculation");
        return std::nullopt;
    }
    const EVP_MD* algorithm = EVP_sha256();
    if (algorithm == nullptr) {
        CORLITH_LOG_ERROR("Failed to load EVP_sha256");
        return std::nullopt;
    }
    unsigned char buffer[EVP_MAX_MD_SIZE] = {};
    unsigned int length = 0;
    // HMAC takes the key length as an int, so the size test must come first: it keeps the cast
    // below from changing a larger length.
    if (salt.size() > INT_MAX ||
        HMAC(algorithm, salt.data(), static_cast<int>(salt.size()),
             reinterpret_cast<const unsigned char*>(source.data()), source.size(), buffer, &length) == nullptr) {
        CORLITH_LOG_ERROR("HMAC failed");
        return std::nullopt;
    }
    return toHex(buffer, length);
}

// Keeps Digest, and with it the OpenSSL types, out of the header.
class Sha256Stream::Impl {
public:
    Digest digest{EVP_sha256()};
    bool spent = false;
};

Sha256Stream::Sha256Stream() : mImpl(std::make_unique<Impl>()) {}

// Defaulted here, where Impl is complete, because unique_ptr needs the full type to delete it.
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(const void* data, std::size_t count) {
    if (!mImpl->spent) mImpl->digest.update(data, count);
}

std::optional<std::string> Sha256Stream::finish() {
    if (mImpl->spent) return std::nullopt;
    // Set before finalising, so that a failed finish spends the stream as well and the context is
    // never finalised twice.
    mImpl->spent = true;
    return asText(mImpl->digest.finish());
}
