#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/system/SafeFiles.h"

// Archive functions of the installer: unpacking the downloaded application archive (7z)
// and counting what it holds. Stateless; every call runs wholly on the caller's thread,
// and the callbacks are called on it. Calls on different threads are independent.
//
// Error callbacks get (code, system error, message) once per failed call. The codes are
// those of SevenZipError: 2 out of memory, 8 the archive cannot be opened for unpacking,
// 11 an output item cannot be made or written (or, when counting, the archive cannot be
// opened), 18 cancelled, and the reader's own numbers for damaged or unreadable archives.
class ZipUtils {
public:
    ZipUtils() = delete;

    // Given the unpacked size of each file and link once it is done with (also when it
    // failed); never for folders. Sizes beyond the int range are given as INT_MAX.
    using ProgressCallback = std::function<void(int)>;
    // Non-zero asks the extraction to stop.
    using CancelPoll = std::function<int()>;
    using ErrorCallback = std::function<void(int code, int systemError, const std::string& message)>;
    // Given the archive bytes read so far (headers and packed data) and the archive's size,
    // as the reading moves on: the measure of an extraction's progress from its first moment,
    // whatever the entries' sizes. Near the size at the end, never above it.
    using ArchiveProgressCallback = std::function<void(uint64_t bytesRead, uint64_t archiveSize)>;

    // Unpacks every entry of the archive below `destination` (made with its parents when
    // missing). True when every entry was unpacked; otherwise false after calling `onError`
    // once (a destination that cannot be made or opened is code 11 with the system's error of
    // the step that failed: ENOTDIR for a file in its way, ENOSPC, EACCES, ...). The poll is asked before every
    // entry, before every piece of an entry's data and before every read of the archive, so
    // a cancel takes effect within one piece. Nothing is ever written outside the
    // destination: names that climb out or start with "/" and links that could lead out are
    // refused (code 11), and nothing is made through a symbolic link. A folder (an entry's
    // own or a file's parent) that cannot be made ends the extraction with code 11 and the
    // system's error of the step that failed (ENOSPC, ENOTDIR for a file in its way, ...),
    // as a file that cannot be written does. Entries done before a
    // failure stay; a file whose data failed or was cancelled is removed. An archive that
    // needs a method the reader lacks fails before anything is made (code 4, the message
    // naming the method).
    static bool un7zip(const std::string& archivePath, const std::string& destination, const ProgressCallback& progress,
                       const CancelPoll& cancel, const ErrorCallback& onError);
    // The same, telling `archiveProgress` how far the reading of the archive has come.
    static bool un7zip(const std::string& archivePath, const std::string& destination, const ProgressCallback& progress,
                       const CancelPoll& cancel, const ErrorCallback& onError,
                       const ArchiveProgressCallback& archiveProgress);
    // The same from an archive already open (read with positional reads only, and never
    // opened again by any name): what is unpacked is the very file the caller opened and
    // judged, whatever its name leads to by now. The file stays the caller's.
    static bool un7zip(platform::ReadOnlyFile& archive, const std::string& destination,
                       const ProgressCallback& progress, const CancelPoll& cancel, const ErrorCallback& onError,
                       const ArchiveProgressCallback& archiveProgress);

    // The number of files and links in the archive, and in `totalSize` the sum of their
    // unpacked sizes; -1 after calling `onError` once (`totalSize` is then unchanged). Reads
    // only the archive's header (decoding it when it is packed), never the packed data.
    static int numOfFilesEx(const std::string& archivePath, unsigned long long& totalSize,
                            const ErrorCallback& onError);
    // The same, asking `cancel` while a packed header is decoded (code 18 when it said stop).
    static int numOfFilesEx(const std::string& archivePath, unsigned long long& totalSize, const ErrorCallback& onError,
                            const CancelPoll& cancel);
    // The same from an archive already open, as un7zip takes it; `archivePath` only names it
    // in messages.
    static int numOfFilesEx(platform::ReadOnlyFile& archive, const std::string& archivePath,
                            unsigned long long& totalSize, const ErrorCallback& onError, const CancelPoll& cancel);

    // Request bodies are never compressed: always false, `output` unchanged.
    static bool gzip(const std::string& input, std::vector<unsigned char>& output);
};
