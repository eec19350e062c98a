#include "Network/Transfers/DownloadFileStream.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "HttpTransport/ByteStreamBufferBase.h"
#include "Network/Requests/WrittenFileDigest.h"
#include "platform/system/OutputFile.h"

namespace network {
namespace {

// Pieces a digest reads back in: one buffer of this size per download, whatever the file's.
constexpr std::size_t kReadBackPiece = 64u << 10;

// Writes straight to the descriptor of the file it was given: the library's file streams
// can only reopen a file by name, and hand every write to a thread of their own.
class OutputFileBuffer : public ByteStreamBufferBase {
public:
    OutputFileBuffer(std::unique_ptr<platform::OutputFile> file, std::string target,
                     std::shared_ptr<WrittenFileDigest> digest)
        : ByteStreamBufferBase(std::ios_base::out),
          mFile(std::move(file)),
          mTarget(std::move(target)),
          mDigest(std::move(digest)) {
        if (mDigest) mDigest->opened();
    }

    std::error_code removeFile() {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mCommitted) return {};
        return mFile->removeIfUnchanged();
    }

    std::error_code commit() {
        std::lock_guard<std::mutex> lock(mMutex);
        if (mCommitted) return {};
        const std::error_code error = mFile->renameOver(mTarget);
        mCommitted = !error;
        return error;
    }

protected:
    pplx::task<size_t> _putn(const uint8_t* ptr, size_t count) override {
        std::error_code error;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            size_t written = 0;
            error = mFile->write(reinterpret_cast<const char*>(ptr), count, written);
            if (mDigest) readBack(mWritten, written);
            mWritten += written;
        }
        if (!error) return pplx::task_from_result(count);
        return pplx::task_from_exception<size_t>(std::system_error(error, "Failed to write the output file"));
    }
    pplx::task<int_type> _putc(uint8_t ch) override {
        // _putn ends before it returns: nothing to continue.
        pplx::task<size_t> put = _putn(&ch, 1);
        try {
            put.get();
            return pplx::task_from_result(static_cast<int_type>(ch));
        } catch (...) {
            return pplx::task_from_exception<int_type>(std::current_exception());
        }
    }
    pplx::task<void> _close_write() override {
        const std::error_code error = closeFile();
        if (error) return pplx::task_from_exception<void>(std::system_error(error, "Failed to close the output file"));
        return pplx::task_from_result();
    }

public:
    // Closes the file here and now, once; later calls, and the stream's close, say what the
    // first close said. The stream's close would report it in a task that ends only once a
    // pool thread ran the library's continuation of it.
    std::error_code closeFile() {
        std::error_code error;
        {
            std::lock_guard<std::mutex> lock(mMutex);
            if (!mClosed) {
                mCloseError = mFile->close();
                mClosed = true;
            }
            error = mCloseError;
        }
        Base::_close_write();
        return error;
    }

private:
    // Hashes what the file holds where the last write went, while its pages are fresh in the
    // cache: the digest is of the file's bytes, and ready when the last write returns. The
    // buffer cannot seek and the file is new and its own, so the bytes written so far are the
    // file from its start: a request sent again writes on after them, never over them.
    void readBack(uint64_t offset, std::size_t count) {
        if (mReadBack.empty()) mReadBack.resize(kReadBackPiece);
        while (count > 0) {
            std::size_t got = 0;
            if (const std::error_code error =
                    mFile->readAt(offset, mReadBack.data(), std::min(count, mReadBack.size()), got)) {
                mDigest->fail(error);
                return;
            }
            // The file is shorter than what was written to it: something else cut it.
            if (got == 0) {
                mDigest->fail(std::make_error_code(std::errc::io_error));
                return;
            }
            mDigest->add(offset, mReadBack.data(), got);
            offset += got;
            count -= got;
        }
    }

    std::mutex mMutex;
    std::unique_ptr<platform::OutputFile> mFile;
    const std::string mTarget;
    const std::shared_ptr<WrittenFileDigest> mDigest;
    std::vector<unsigned char> mReadBack;  // under mMutex
    uint64_t mWritten = 0;                 // under mMutex
    // The file is the target now: it is no longer ours to remove.
    bool mCommitted = false;
    bool mClosed = false;
    std::error_code mCloseError;
};

std::shared_ptr<OutputFileBuffer> fileBufferOf(const Concurrency::streams::ostream& stream) {
    if (!stream.is_valid()) return nullptr;
    return std::dynamic_pointer_cast<OutputFileBuffer>(stream.streambuf().get_base());
}

// The file buffer behind a stream of openFileOutputStream, after the stream was closed, with
// what the close reported in `closeError`; null with `error` set for any other stream.
std::shared_ptr<OutputFileBuffer> closeOwnFile(const Concurrency::streams::ostream& stream, std::error_code& error,
                                               std::error_code& closeError) {
    error.clear();
    std::shared_ptr<OutputFileBuffer> buffer = fileBufferOf(stream);
    if (!buffer) {
        error = std::make_error_code(std::errc::invalid_argument);
        return nullptr;
    }
    closeError = buffer->closeFile();
    return buffer;
}

}  // namespace

pplx::task<Concurrency::streams::ostream> DownloadFileStream::openFileOutputStream(
    const std::string& path, std::shared_ptr<WrittenFileDigest> digest) {
    std::unique_ptr<platform::OutputFile> file;
    if (const std::error_code error = platform::OutputFile::createBeside(path, file)) {
        return pplx::task_from_exception<Concurrency::streams::ostream>(
            std::system_error(error, "Failed to open the output file"));
    }
    return pplx::task_from_result(Concurrency::streams::ostream(Concurrency::streams::streambuf<uint8_t>(
        std::make_shared<OutputFileBuffer>(std::move(file), path, std::move(digest)))));
}

bool DownloadFileStream::commitFileOutputStream(const Concurrency::streams::ostream& stream, std::error_code& error) {
    std::error_code closeError;
    std::shared_ptr<OutputFileBuffer> buffer = closeOwnFile(stream, error, closeError);
    if (!buffer) return false;
    if (closeError) {
        error = closeError;
        return false;
    }
    error = buffer->commit();
    return !error;
}

bool DownloadFileStream::discardFileOutputStream(const Concurrency::streams::ostream& stream, std::error_code& error) {
    // The bytes are being thrown away: a failed close changes nothing.
    std::error_code closeError;
    std::shared_ptr<OutputFileBuffer> buffer = closeOwnFile(stream, error, closeError);
    if (!buffer) return false;
    error = buffer->removeFile();
    return !error;
}

}  // namespace network
