#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/Guid.h"
#include "platform/system/SafeFiles.h"

// SHA-256, SHA-512, SHA-1 and HMAC-SHA-256 digests.
//
// Text results are the digest bytes as lower-case hexadecimal, two digits a byte (64, 128 or
// 40 characters); raw results are the bytes themselves. A list of strings is hashed as the
// concatenation of its strings, without separators. An empty optional means the digest
// failed; there is never a partial result and nothing throws. Stateless: any thread, at once.
class HashUtils {
public:
    using Bytes = std::vector<unsigned char>;
    using Strings = std::vector<std::string>;

    // Told the bytes read so far and the file's size: first (0, size) once the file is open,
    // then after every piece.
    using FileProgress = std::function<void(uint64_t bytesRead, uint64_t fileSize)>;

    // The file's bytes; empty, with an Error line, when the file cannot be opened or a read
    // fails part-way.
    static std::optional<std::string> sha256File(const std::string& path);
    // The same, read in 256 KiB pieces: `progress` (when set) hears of each, and `stop` (when
    // set) is asked before each; true ends the reading with an empty result and no log line.
    static std::optional<std::string> sha256File(const std::string& path, const FileProgress& progress,
                                                 const std::function<bool()>& stop);
    // The same over a file already open, read from its start with positional reads (its read
    // position is neither used nor moved): what is hashed is that very file, whatever its
    // name leads to by now, and the caller can go on to act on the bytes it judged.
    static std::optional<std::string> sha256File(platform::ReadOnlyFile& file, const FileProgress& progress,
                                                 const std::function<bool()>& stop);

    static std::optional<std::string> sha256binary(const Bytes& bytes);
    static std::optional<Bytes> binarySha256binary(const Bytes& bytes);
    static std::optional<std::string> sha256Strings(const Strings& strings);
    static std::optional<Bytes> binarySha256Strings(const Strings& strings);
    static std::optional<std::string> sha512Strings(const Strings& strings);
    static std::optional<Bytes> binarySha512Strings(const Strings& strings);
    static std::optional<std::string> sha1Strings(const Strings& strings);
    static std::optional<Bytes> binarySha1Strings(const Strings& strings);

    // The first 16 bytes of the SHA-256, as a guid (byte 0 first in its text); the null guid
    // when the digest failed.
    static corlith::guid hashStringsToGuid(const Strings& strings);
    static corlith::guid hashBinaryToGuid(const Bytes& bytes);

    // HMAC-SHA-256 of `source` keyed with `salt`; empty, with an Error line, when either is
    // empty or the computation fails.
    static std::optional<std::string> hmacString(const std::string& source, const std::string& salt);
};

// A SHA-256 over bytes given piece by piece, for content that is not in one place at one
// time (a file read back as it is written). One thread at a time; nothing throws.
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    void update(const void* data, std::size_t count);
    // The digest of every byte given, as lower-case hexadecimal; empty when the digest failed.
    // The stream is spent afterwards: later calls of either function give nothing.
    std::optional<std::string> finish();

private:
    class Impl;
    std::unique_ptr<Impl> mImpl;
};
