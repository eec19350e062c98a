/*
 * Checks the arithmetic and the telemetry record of a file transfer. The first tests take the
 * plain helpers as tables of inputs and results: progress percentage, size estimate, checkpoint
 * text and content type names. The fixture's tests then follow a record in its order of calls:
 * initiateTelemetryRecord opens it and returns its id, and reportDataTransferTelemetry fills in
 * the fields and finishes it under that id. Both reach the recording service through a handle, and
 * the tests read the record's node and the service's log of calls afterwards.
 */
#include "Network/Telemetry/FileTransferUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "Core/Assert.h"
#include "Core/Handle.h"
#include "Core/RequestManagerError.h"
#include "Core/Result.h"
#include "tests/support/RecordingTelemetryService.h"

namespace {

using model::ContentType;

TEST(FileTransferUtilsTest, ProgressIsTruncatedAndNeverReaches100) {
    struct Case {
        uint64_t done;
        uint64_t moved;
        uint64_t total;
        int32_t percent;
    };
    // The percentage is (done + moved) * 100 / total, cut down to a whole number and held at 99 at
    // most: 98 + 1 of 100 gives 99, and so does 100 of 100; 1 of 3 gives 33. An unknown total of 0
    // gives 1, whether or not bytes have moved.
    const Case cases[] = {
        {0, 0, 0, 1},
        {500, 500, 0, 1},
        {50, 0, 100, 50},
        {98, 1, 100, 99},
        {100, 0, 100, 99},
        {1, 0, 3, 33},
        {0, 65536, 131072, 50},
        {200, 0, 100, 99},
        // Far past the total: the percentage does not fit 32 bits, and must not wrap.
        {50000000000ull, 0, 1, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.done << "+" << c.moved << "/" << c.total);
        EXPECT_EQ(c.percent, FileTransferUtils::calculateProgressPercent(c.done, c.moved, c.total));
    }
}

TEST(FileTransferUtilsTest, SizesAreEstimatedFromThePercentageReached) {
    // Only the number of bytes matters here, not their content.
    const std::vector<uint8_t> received(1000);
    // A percentage of 0 or below gives 0, which also keeps the division from having a zero
    // divisor.
    EXPECT_EQ(0u, FileTransferUtils::estimateSize(0, received));
    EXPECT_EQ(0u, FileTransferUtils::estimateSize(-5, received));
    EXPECT_EQ(2000u, FileTransferUtils::estimateSize(50, received));
    // 1000 bytes at 30 percent make 1000 * 100 / 30 = 3333.3, cut down to 3333.
    EXPECT_EQ(3333u, FileTransferUtils::estimateSize(30, received));
}

TEST(FileTransferUtilsTest, CheckpointsAreWrittenOutUpToFive) {
    TransferCheckpoints checkpoints;
    EXPECT_EQ("", toString(checkpoints));
    checkpoints = {{0, 1000}, {5, 1250}};
    EXPECT_EQ("(0,1000),(5,1250)", toString(checkpoints));
    // Five is the last count written out; a negative time is written as it stands.
    checkpoints = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, -5}};
    EXPECT_EQ("(0,1),(1,2),(2,3),(3,4),(4,-5)", toString(checkpoints));
    checkpoints.push_back({5, 6});
    // With a sixth checkpoint the text gives only the count, which bounds its length.
    EXPECT_EQ("Too many timings to dump: 6", toString(checkpoints));
}

TEST(FileTransferUtilsTest, ContentTypesNameTheirPreviewAndDownloadTypes) {
    struct Case {
        uint8_t type;
        bool transcoded;
        const char* preview;
        int32_t download;
    };
    // The preview type and the download type are chosen separately: 6 and 7 share the preview
    // "ecm" but download as 0 and 3. A number without a case of its own, such as 11 or 255, gives
    // "unspecified_type" and 0. The transcoded flag is set only in the rows for 4 and 14.
    const Case cases[] = {
        {0, false, "file", 0},
        {3, false, "whiteboard", 0},
        {4, true, "transcoded_unfurl", 0},
        {5, false, "giphy", 2},
        {6, false, "ecm", 0},
        {7, false, "ecm", 3},
        {9, false, "ecm", 3},
        {10, false, "ecm", 4},
        {11, false, "unspecified_type", 0},
        {12, false, "ecm", 5},
        {13, false, "unspecified_type", 0},
        {14, true, "transcoded_bitmoji", 10},
        {15, false, "unspecified_type", 0},
        {255, false, "unspecified_type", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        // The cast lets the table hold numbers that may have no enumerator, which the helpers must
        // still answer.
        const auto type = static_cast<ContentType>(c.type);
        EXPECT_EQ(c.preview, FileTransferUtils::getTelemetryPreviewType(type, c.transcoded));
        EXPECT_EQ(c.download, FileTransferUtils::convertContentTypeToDownloadType(type));
    }
}

class FileTransferRecordTest : public ::testing::Test {
protected:
    // A test may install a hook that refers to its own locals. Clearing it here also covers a test
    // that an ASSERT leaves early.
    ~FileTransferRecordTest() override { corlith::overrideable::g_corlithAssertFunc = nullptr; }

    // Null when the service has no record with this id.
    std::shared_ptr<model::TelemetryEventNode> node(const corlith::guid& record) const {
        auto context = mService->record(FileTransferUtils::kRecordName, record.toString());
        return context ? context->getNode() : nullptr;
    }
    // Looks in the log of calls for an update of the field. The value alone would not do: a field
    // opens at 0, and a 0 written later looks the same.
    bool updated(const corlith::guid& record, const std::string& field) const {
        const std::string call =
            std::string("updateRecordField ") + FileTransferUtils::kRecordName + "/" + record.toString() + " " + field;
        const auto calls = mService->calls();
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    }

    // Declared before mHandle, whose initialiser reads it; members are initialised in the order of
    // their declaration.
    std::shared_ptr<testsupport::RecordingTelemetryService> mService =
        std::make_shared<testsupport::RecordingTelemetryService>();
    corlith::handle<ITelemetryService> mHandle{std::shared_ptr<ITelemetryService>(mService)};
};

TEST_F(FileTransferRecordTest, ARecordOpensWithEveryFieldAtItsStart) {
    const corlith::guid conversation = corlith::guid::generateGuid();
    const corlith::guid record =
        FileTransferUtils::initiateTelemetryRecord(mHandle, "download", "file-data", conversation, "group");
    ASSERT_NE(nullptr, node(record));
    const auto values = node(record);
    EXPECT_EQ("download", values->getString("data_type").value_or(""));
    EXPECT_EQ("unknown", values->getString("storage_tracking_id").value_or(""));
    EXPECT_EQ("unspecified", values->getString("preview_type").value_or(""));
    EXPECT_EQ(conversation.toString(), values->getString("convo_id").value_or(""));
    EXPECT_EQ("group", values->getString("conv_type").value_or(""));
    for (const char* field :
         {"server_interaction_duration", "cdn_duration_from_first_record_to_end", "cdn_duration_to_first_record",
          "estimated_transfer_speed_kbps", "content_size_bytes", "page", "progress", "http_status", "error_code"}) {
        // A missing field reads as -1 and fails, so each of these must be present and hold 0.
        EXPECT_EQ(0, values->getInteger(field).value_or(-1)) << field;
    }
    const auto calls = mService->calls();
    EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(),
                                     std::string("initiateRecord ") + FileTransferUtils::kRecordName + "/" +
                                         record.toString() + " file-data"));

    const corlith::guid withoutConversation =
        FileTransferUtils::initiateTelemetryRecord(mHandle, "download", "", corlith::guid(), "");
    // At the start a null conversation is written as an empty string; the fallback "?" tells that
    // from a missing field.
    EXPECT_EQ("", node(withoutConversation)->getString("convo_id").value_or("?"));
}

TEST_F(FileTransferRecordTest, TheReportWritesTheTimingsAndTheSpeedEstimate) {
    struct Case {
        const char* name;
        TransferCheckpoints checkpoints;
        uint64_t size;
        bool timed;
        int64_t toFirst;
        int64_t fromFirst;
        double speed;
        const char* dumped;
    };
    // The first duration runs from checkpoint one to two, 1500 - 1000 = 500, the other from two to
    // the last, 2500 - 1500 = 1000. With two checkpoints the speed is the whole size over the
    // first duration, 100000 / 500 = 200. With three it agrees with the share moved after the
    // second: 10 to 60 percent is 50000 bytes, over 1000 gives 50.
    const Case cases[] = {
        {"one checkpoint", {{0, 1000}}, 100000, false, 0, 0, 0, ""},
        {"two checkpoints", {{0, 1000}, {10, 1500}}, 100000, true, 500, 0, 200.0, ""},
        {"three checkpoints", {{0, 1000}, {10, 1500}, {60, 2500}}, 100000, true, 500, 1000, 50.0, ""},
        {"times going backwards", {{0, 2000}, {10, 1500}, {60, 1000}}, 100000, true, -500, -500, 0, ""},
        {"equal times", {{0, 1000}, {10, 1000}, {60, 1000}}, 100000, true, 0, 0, 0, "(0,1000),(10,1000),(60,1000)"},
        {"nothing moved", {{0, 1000}, {10, 1500}, {60, 2500}}, 0, true, 500, 1000, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const corlith::guid record = FileTransferUtils::initiateTelemetryRecord(mHandle, "download", "", {}, "");
        const corlith::guid shared = corlith::guid::generateGuid();
        const FileTransferUtils::DataTransferStats stats(FileTransferUtils::Outcome::SUCCESS, c.size, record,
                                                         c.checkpoints, corlith::guid(), shared, 3, "ecm");
        FileTransferUtils::reportDataTransferTelemetry(mHandle, stats,
                                                       corlith::Result::SuccessfulResultWithStatusCode(200, 0, "T1"));
        const auto values = node(record);
        // With fewer than two checkpoints the timing fields are not written at all, which only the
        // log of calls can show.
        EXPECT_EQ(c.timed, updated(record, "estimated_transfer_speed_kbps"));
        if (c.timed) {
            // Times that go backwards are written as negative durations, -500 here, and not raised
            // to 0; the speed is 0 then.
            EXPECT_EQ(c.toFirst, values->getInteger("cdn_duration_to_first_record").value_or(-1));
            EXPECT_EQ(c.fromFirst, values->getInteger("cdn_duration_from_first_record_to_end").value_or(-1));
            EXPECT_DOUBLE_EQ(c.speed, values->getDouble("estimated_transfer_speed_kbps").value_or(-1));
        }
        // The checkpoints themselves are written only in the row with equal times; in the other
        // rows the field is present and empty.
        EXPECT_EQ(c.dumped, values->getString("transfer_checkpoints").value_or("?"));
        EXPECT_EQ(static_cast<int64_t>(c.size), values->getInteger("content_size_bytes").value_or(-1));
        EXPECT_EQ(200, values->getInteger("http_status").value_or(-1));
        EXPECT_EQ("T1", values->getString("tracking_id").value_or(""));
        EXPECT_EQ(3, values->getInteger("page").value_or(-1));
        EXPECT_EQ(shared.toString(), values->getString("shared_content_id").value_or(""));
        EXPECT_EQ("ecm", values->getString("preview_type").value_or(""));
        // The null conversation is written out in full at the end.
        EXPECT_EQ(corlith::guid().toString(), values->getString("convo_id").value_or(""));
        const auto calls = mService->calls();
        // Finishing must be the last call, after every field has been written.
        EXPECT_EQ(std::string("finishRecord ") + FileTransferUtils::kRecordName + "/" + record.toString() + " success",
                  calls.back());
    }
}

TEST_F(FileTransferRecordTest, AnOutcomeThatDisagreesWithTheResultIsReportedAndStillWritten) {
    std::vector<std::string> asserted;
    // Keeps the text of the failed expression, so the test can tell which check reported.
    corlith::overrideable::g_corlithAssertFunc = [&](const std::string&, int, const std::string&,
                                                     const std::string& expression,
                                                     const std::string&) { asserted.push_back(expression); };
    const corlith::guid record = FileTransferUtils::initiateTelemetryRecord(mHandle, "upload", "", {}, "");
    // The outcome says success while the result passed below is an error; the two must disagree
    // for the check to report.
    const FileTransferUtils::DataTransferStats stats(FileTransferUtils::Outcome::SUCCESS, 10, record, {}, {}, {}, 0,
                                                     "file");
    FileTransferUtils::reportDataTransferTelemetry(
        mHandle, stats,
        corlith::Result::FailedResultClientError(network::toCode(network::RequestManagerError::OutputFile)));
    ASSERT_EQ(1u, asserted.size());
    EXPECT_EQ("(stats.outcome == Outcome::SUCCESS) == !resultInfo.errorHappened()", asserted[0]);
    EXPECT_EQ(network::toCode(network::RequestManagerError::OutputFile),
              node(record)->getInteger("error_code").value_or(-1));
    // The record finishes with the outcome as given, success, followed by the kind of error taken
    // from the result.
    EXPECT_EQ(std::string("finishRecord ") + FileTransferUtils::kRecordName + "/" + record.toString() +
                  " success client-error",
              mService->calls().back());
}

TEST_F(FileTransferRecordTest, AServiceThatIsGoneStopsTheRecord) {
    // A handle made without a service behaves as one whose service has gone: both calls throw, and
    // the caller has to expect it.
    const corlith::handle<ITelemetryService> gone;
    EXPECT_THROW(FileTransferUtils::initiateTelemetryRecord(gone, "download", "", {}, ""),
                 corlith::expired_reference_exception);
    const FileTransferUtils::DataTransferStats stats(FileTransferUtils::Outcome::FAILURE, 0, corlith::guid(), {}, {},
                                                     {}, 0, "");
    EXPECT_THROW(
        FileTransferUtils::reportDataTransferTelemetry(gone, stats, corlith::Result::FailedResultClientError(1)),
        corlith::expired_reference_exception);
}

}  // namespace
