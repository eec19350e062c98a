#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Core/Guid.h"
#include "Core/Handle.h"
#include "Network/Interfaces/ContentType.h"

class ITelemetryService;

namespace corlith {
class Result;
}

// A transfer's progress in percent and the UTC time in milliseconds at which it was reached.
using TransferCheckpoint = std::pair<int32_t, int64_t>;
using TransferCheckpoints = std::vector<TransferCheckpoint>;

// "(percent,time)" for each checkpoint, joined by ",": (0,1000),(5,1250). Six or more give
// "Too many timings to dump: " and their number; none gives "".
std::string toString(const TransferCheckpoints& checkpoints);

// What the transfer code shares: progress percentages, two content-type conversions, and the
// telemetry record "file_transfer_record" that describes one file transfer. All functions are
// free of state and callable from any thread. The record functions lock the telemetry
// service's handle anew for every call and let corlith::expired_reference_exception reach the
// caller when the service is gone (the record is then left as far as it was written).
class FileTransferUtils {
public:
    static constexpr const char* kRecordName = "file_transfer_record";

    enum class Outcome : int32_t {
        SUCCESS = 0,
        FAILURE = 1,
    };

    // The final values of one transfer's record.
    struct DataTransferStats {
        DataTransferStats(Outcome outcome, uint64_t contentSize, const corlith::guid& recordGuid,
                          TransferCheckpoints checkpoints, const corlith::guid& conversationGuid,
                          const corlith::guid& sharedContentGuid, int32_t page, std::string previewType)
            : outcome(outcome),
              contentSize(contentSize),
              recordGuid(recordGuid),
              checkpoints(std::move(checkpoints)),
              page(page),
              conversationGuid(conversationGuid),
              sharedContentGuid(sharedContentGuid),
              previewType(std::move(previewType)) {}

        Outcome outcome;
        uint64_t contentSize;
        // As initiateTelemetryRecord returned it.
        corlith::guid recordGuid;
        // The first taken when the transfer started, the second when its first data arrived.
        TransferCheckpoints checkpoints;
        int32_t page;
        corlith::guid conversationGuid;
        corlith::guid sharedContentGuid;
        // From getTelemetryPreviewType.
        std::string previewType;
    };

    FileTransferUtils() = delete;

    // The kind of a Microsoft drive, as its provider words it ("personal", "business",
    // "documentLibrary"). The numbers are part of stored records; they never change.
    enum class MsEcmDriveType : int32_t {
        Personal = 0,
        Business = 1,
        DocumentLibrary = 2,
        // None of the three, and the records' default.
        None = 3,
    };

    // Opens a new record with every field at its initial value ("data_type" is `dataType`)
    // and returns its guid, whose text is the record's id. `serviceDataType` goes to the
    // service unchanged.
    static corlith::guid initiateTelemetryRecord(const corlith::handle<ITelemetryService>& telemetryService,
                                                 const std::string& dataType, const std::string& serviceDataType,
                                                 const corlith::guid& conversationGuid,
                                                 const std::string& conversationType);
    // Writes the final values (timings and speed only with two or more checkpoints) and closes
    // the record. An outcome that disagrees with the result is reported as an assertion; the
    // record is still written.
    static void reportDataTransferTelemetry(const corlith::handle<ITelemetryService>& telemetryService,
                                            const DataTransferStats& stats, const corlith::Result& resultInfo);

    // "transcoded_" when transcoded, then "file", "image", "sticky", "whiteboard", "unfurl",
    // "giphy", "ecm", "bitmoji" or "unspecified_type".
    static std::string getTelemetryPreviewType(model::ContentType type, bool transcoded);
    // The total a transfer that reached `percentage` with `received` bytes will have; 0 for a
    // percentage of 0 or less.
    static uint64_t estimateSize(int32_t percentage, const std::vector<uint8_t>& received);

    // The percentage to report after a step that moved `moved` bytes on top of `done`, out of
    // `total`: truncated, at most 99 (completion is told by the finished flag, never by 100),
    // and 1 when the total is unknown (0).
    static int32_t calculateProgressPercent(uint64_t done, uint64_t moved, uint64_t total);
    // The download type number of a content type (0 for most).
    static int32_t convertContentTypeToDownloadType(model::ContentType type);
};
