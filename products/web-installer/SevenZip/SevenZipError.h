#pragma once

// The error numbers of a 7z extraction: those the installer's callers, logs and telemetry
// have always seen for a damaged or unreadable archive, plus cancellation. They leave the
// process through the error callback and telemetry; never change one.
enum class SevenZipError : int {
    None = 0,         // no failure
    Data = 1,         // packed data cannot be decoded, or a name is not valid UTF-16
    Memory = 2,       // memory for a buffer or a decoder could not be had, or the archive asks for more than allowed
    Crc = 3,          // a checksum does not match the data
    Unsupported = 4,  // a coder, filter or encryption the reader cannot decode
    InputEnd = 6,     // the archive ends before its data does (a truncated file)
    Read = 8,         // the archive file cannot be opened or read
    Fail = 11,        // an output item cannot be made, written or closed, or a name or link target is refused
    Archive = 16,     // the archive's structure is damaged
    NoArchive = 17,   // the file is not a 7z archive
    Cancelled = 18,   // the cancellation poll asked to stop
};
