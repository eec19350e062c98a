#include "Network/HttpRequestManagerStreamHelper.h"

#include <memory>
#include <system_error>

#include <cpprest/filestream.h>

#include "platform/OutputFile.h"

namespace network {

pplx::task<Concurrency::streams::ostream> HttpRequestManagerStreamHelper::openFileOutputStream(
    const std::string& path) {
    // The library's file streams open by name and can neither empty a file nor choose its
    // mode nor refuse a link; so the file is opened here first, and the stream reopens that
    // very file, which stays open until the stream holds it.
    std::unique_ptr<platform::OutputFile> opened;
    if (const std::error_code error = platform::OutputFile::open(path, opened)) {
        return pplx::task_from_exception<Concurrency::streams::ostream>(
            std::system_error(error, "Failed to open the output file"));
    }
    std::shared_ptr<platform::OutputFile> file = std::move(opened);
    return Concurrency::streams::fstream::open_ostream(file->reopenPath(), std::ios::out)
        .then([file](pplx::task<Concurrency::streams::ostream> opened) { return opened.get(); });
}

}  // namespace network
