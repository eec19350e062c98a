/*
 * Keeps one telemetry record per file transfer and does the small sums and lookups that go with
 * it. initiateTelemetryRecord opens the record with placeholder values and returns its guid; the
 * caller hands that guid back in the stats, and reportDataTransferTelemetry fills in the outcome,
 * timings and speed, then finishes the record. The remaining functions are stateless: they name
 * content types, estimate a size from a partial download and turn byte counts into a percentage.
 */
#include "Network/Telemetry/FileTransferUtils.h"

#include <memory>

#include "Core/Assert.h"
#include "Core/ITelemetryService.h"
#include "Core/LogMacros.h"
#include "Core/Result.h"
#include "Core/SourceLocation.h"
#include "Services/TelemetryService/TelemetryEventNode.h"

namespace {

constexpr size_t kMostCheckpointsDumped = 5;
// The record's options when it is opened; the service's own (3: kept until finished).
constexpr int32_t kRecordOptions = 3;

// Preview-type names of the content types 0 to 14.
const char* const kPreviewTypes[] = {
    "file", "image", "sticky",           "whiteboard", "unfurl",           "giphy",  "ecm", "ecm", "ecm",
    "ecm",  "ecm",   "unspecified_type", "ecm",        "unspecified_type", "bitmoji"};
// Download types of the content types 5 to 14.
const int32_t kDownloadTypes[] = {2, 0, 3, 3, 3, 4, 0, 5, 0, 10};

// Opening and reporting both derive the id here, so the same guid always leads to the same record.
std::string recordIdOf(const corlith::guid& guid) { return guid.toString(); }

// The value keeps the type the caller gave it, so callers cast integers to int64_t first. The
// service is locked anew for each update and not held between them.
template <typename Value>
void updateField(const corlith::handle<ITelemetryService>& service, const std::string& recordId,
                 const std::string& field, const Value& value, const corlith::source::location& location) {
    service.lockOrThrow()->updateRecordField(FileTransferUtils::kRecordName, recordId, field, value, 0, location);
}

}  // namespace

// Checkpoints are pairs of percent and time: (0,100) and (50,300) become "(0,100),(50,300)". An
// empty list gives empty text, and more than five give only their count, which keeps the field
// short.
std::string toString(const TransferCheckpoints& checkpoints) {
    if (checkpoints.size() > kMostCheckpointsDumped) {
        return "Too many timings to dump: " + std::to_string(checkpoints.size());
    }
    std::string text;
    for (const TransferCheckpoint& checkpoint : checkpoints) {
        if (!text.empty()) text += ",";
        text += "(" + std::to_string(checkpoint.first) + "," + std::to_string(checkpoint.second) + ")";
    }
    return text;
}

corlith::guid FileTransferUtils::initiateTelemetryRecord(const corlith::handle<ITelemetryService>& telemetryService,
                                                         const std::string& dataType,
                                                         const std::string& serviceDataType,
                                                         const corlith::guid& conversationGuid,
                                                         const std::string& conversationType) {
    const corlith::guid recordGuid = corlith::guid::generateGuid();
    std::shared_ptr<model::TelemetryEventNode> node = telemetryService.lockOrThrow()->createEventNode();
    // Placeholders for the whole record. A report with fewer than two checkpoints leaves the
    // durations and the speed at these zeros, and it never touches fields such as progress or
    // storage_tracking_id.
    node->attachString("data_type", dataType);
    node->attachInteger("server_interaction_duration", 0);
    node->attachInteger("cdn_duration_from_first_record_to_end", 0);
    node->attachInteger("cdn_duration_to_first_record", 0);
    node->attachInteger("estimated_transfer_speed_kbps", 0);
    node->attachInteger("content_size_bytes", 0);
    node->attachString("storage_tracking_id", "unknown");
    node->attachString("transfer_checkpoints", "");
    node->attachInteger("page", 0);
    node->attachString("shared_content_id", "");
    node->attachString("preview_type", "unspecified");
    node->attachInteger("progress", 0);
    node->attachInteger("http_status", 0);
    node->attachInteger("error_code", 0);
    node->attachString("error_description", "");
    node->attachString("tracking_id", "");
    node->attachString("convo_id", conversationGuid.isNull() ? std::string() : conversationGuid.toString());
    node->attachString("conv_type", conversationType);
    telemetryService.lockOrThrow()->initiateRecord(kRecordName, recordIdOf(recordGuid), node, serviceDataType,
                                                   kRecordOptions);
    return recordGuid;
}

void FileTransferUtils::reportDataTransferTelemetry(const corlith::handle<ITelemetryService>& telemetryService,
                                                    const DataTransferStats& stats, const corlith::Result& resultInfo) {
    const bool success = stats.outcome == Outcome::SUCCESS;
    // The outcome and the result must agree: SUCCESS with no error, or another outcome with one.
    if (success != !resultInfo.errorHappened()) {
        corlith::assertImpl(__FILE__, __LINE__, __func__,
                            "(stats.outcome == Outcome::SUCCESS) == !resultInfo.errorHappened()", "");
    }
    const std::string recordId = recordIdOf(stats.recordGuid);
    updateField(telemetryService, recordId, "http_status", static_cast<int64_t>(resultInfo.httpStatusCode()),
                CORLITH_LOCATION);
    updateField(telemetryService, recordId, "error_code", static_cast<int64_t>(resultInfo.errorCode()),
                CORLITH_LOCATION);
    updateField(telemetryService, recordId, "error_description", resultInfo.message(), CORLITH_LOCATION);
    updateField(telemetryService, recordId, "tracking_id", resultInfo.trackingId(), CORLITH_LOCATION);

    // An interval needs two points, and the second checkpoint is read by index below.
    if (stats.checkpoints.size() >= 2) {
        const TransferCheckpoint& first = stats.checkpoints.front();
        const TransferCheckpoint& firstRecord = stats.checkpoints[1];
        const TransferCheckpoint& last = stats.checkpoints.back();
        const int64_t timeToFirstRecord = firstRecord.second - first.second;
        const int64_t timeFromFirstRecordToEnd = last.second - firstRecord.second;
        // Speed is measured from the first record to the end, leaving out the wait before it. For
        // (0,0), (20,100), (100,500) that is 400 for 80 percent; with 1000000 bytes the rate is
        // 2500 and the speed 2000.
        int64_t duration = timeFromFirstRecordToEnd != 0 ? timeFromFirstRecordToEnd : timeToFirstRecord;
        int64_t percentRange = static_cast<int64_t>(last.first) - firstRecord.first;
        // No percentage was gained after the first record, as with exactly two checkpoints, so the
        // whole transfer counts as 100 percent over the full time. For (0,0), (100,400) the
        // duration is 400.
        if (percentRange == 0) {
            percentRange = 100;
            duration = last.second - first.second;
        }
        double rate = 0;
        // Without a size or a positive duration the rate stays 0 and nothing is divided. The
        // checkpoints are recorded only when the duration is exactly 0, to show which timings led
        // to it.
        if (stats.contentSize == 0 || duration <= 0) {
            if (duration == 0) {
                updateField(telemetryService, recordId, "transfer_checkpoints", toString(stats.checkpoints),
                            CORLITH_LOCATION);
            }
        } else {
            rate = static_cast<double>(stats.contentSize) / static_cast<double>(duration);
        }
        const double speed = static_cast<double>(percentRange) * rate / 100.0;
        CORLITH_LOG_DEBUG("Time until update: " << timeToFirstRecord << " speed: " << speed << " KB/s");
        updateField(telemetryService, recordId, "cdn_duration_to_first_record", timeToFirstRecord, CORLITH_LOCATION);
        updateField(telemetryService, recordId, "cdn_duration_from_first_record_to_end", timeFromFirstRecordToEnd,
                    CORLITH_LOCATION);
        updateField(telemetryService, recordId, "estimated_transfer_speed_kbps", speed, CORLITH_LOCATION);
    }

    updateField(telemetryService, recordId, "content_size_bytes", static_cast<int64_t>(stats.contentSize),
                CORLITH_LOCATION);
    updateField(telemetryService, recordId, "page", static_cast<int64_t>(stats.page), CORLITH_LOCATION);
    updateField(telemetryService, recordId, "shared_content_id", stats.sharedContentGuid.toString(), CORLITH_LOCATION);
    updateField(telemetryService, recordId, "preview_type", stats.previewType, CORLITH_LOCATION);
    updateField(telemetryService, recordId, "convo_id", stats.conversationGuid.toString(), CORLITH_LOCATION);
    // Comes after every update, as it ends the record. Success is taken from the outcome, not from
    // the result.
    telemetryService.lockOrThrow()->finishRecord(kRecordName, recordId, 0, success, resultInfo.isClientError());
}

std::string FileTransferUtils::getTelemetryPreviewType(model::ContentType type, bool transcoded) {
    const uint8_t value = static_cast<uint8_t>(type);
    // The bound must match the table's last index. Type 1 transcoded gives "transcoded_image";
    // types above 14 fall back to "unspecified_type", with the same prefix when transcoded.
    const char* name = value <= 14 ? kPreviewTypes[value] : "unspecified_type";
    return std::string(transcoded ? "transcoded_" : "") + name;
}

// Scales the part received up to a whole, rounding down: 50 bytes at 25 percent give 200. A
// percentage of zero or less gives 0, which also keeps it out of the division.
uint64_t FileTransferUtils::estimateSize(int32_t percentage, const std::vector<uint8_t>& received) {
    if (percentage <= 0) return 0;
    return (static_cast<uint64_t>(received.size()) * 100) / static_cast<uint64_t>(percentage);
}

// Percentage rounded down and capped at 99, so this never reports completion itself, even when the
// bytes reach or exceed the total: 200 done and 300 moved of 1000 give 50. An unknown total of 0
// gives 1.
int32_t FileTransferUtils::calculateProgressPercent(uint64_t done, uint64_t moved, uint64_t total) {
    if (total == 0) return 1;
    const uint64_t percent = ((done + moved) * 100) / total;
    return percent < 99 ? static_cast<int32_t>(percent) : 99;
}

int32_t FileTransferUtils::convertContentTypeToDownloadType(model::ContentType type) {
    // The cast back to uint8_t makes types below 5 wrap to large values, so the single check below
    // rejects both ends: type 3 becomes 254 and gives 0, while type 7 becomes 2 and gives 3.
    // Without it a negative index would pass the check.
    const uint8_t index = static_cast<uint8_t>(static_cast<uint8_t>(type) - 5);
    return index <= 9 ? kDownloadTypes[index] : 0;
}
