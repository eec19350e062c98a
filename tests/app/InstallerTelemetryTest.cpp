#include "app/InstallerTelemetry.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "Core/Result.h"
#include "products/web-installer/common/IWebInstallerTelemetry.h"

namespace {

// Records the results handed to it; can be made to fail like a telemetry whose network is gone.
class RecordingWebInstallerTelemetry : public webinstaller::IWebInstallerTelemetry {
public:
    struct Sent {
        int resultCode;
        std::string message;
        bool failed;
        int errorCode;
        int httpStatusCode;
    };

    void init() override {}
    void setQueryParams(const std::map<std::string, std::string>&) override {}
    void setGuestJoin(bool) override {}
    void setSilentInstallation(bool) override {}
    void setCaller(const std::string&) override {}
    void setRequestedInstallMode(const std::string&) override {}
    void setAppBundleVersion(const std::string&) override {}
    void setSendMode(webinstaller::TelemetrySendMode) override {}
    void sendResult(const corlith::Result& result, int errorCode, int httpStatusCode) override {
        if (throwOnSend) throw std::runtime_error(" reference has expired");
        sent.push_back({result.errorCode(), result.message(), !result, errorCode, httpStatusCode});
    }
    void updateContext(const webinstaller::InstallContext&) override {}
    void flush(const std::function<void(bool)>&) override {}
    void doSendResult(const webinstaller::TelemetryResultCodes&, const std::string&, const int&, int,
                      const webinstaller::InstallContext&, const std::function<void(bool)>&) override {}

    std::vector<Sent> sent;
    bool throwOnSend = false;
};

}  // namespace

TEST(InstallerTelemetryTest, FrontEndCodesAreReportedAboveTheEnginesOwn) {
    struct Case {
        int64_t code;
        int32_t reported;
    } cases[] = {{1, 201}, {13, 213}, {21, 221}, {0, 200}, {22, 200}, {-1, 200}, {int64_t{1} << 40, 200}};
    for (const Case& c : cases) EXPECT_EQ(InstallerTelemetry::mapInstallerErrorCode(c.code), c.reported) << c.code;
}

TEST(InstallerTelemetryTest, AFailureBecomesAFailedResultWithTheMappedCode) {
    auto telemetry = std::make_shared<RecordingWebInstallerTelemetry>();
    InstallerTelemetry bridge(telemetry);
    bridge.sendTelemetryErrorCode(5, "Failed to create upgrades directory");
    bridge.sendTelemetryErrorCode(0, "Error retrieving disk image path for bundle");
    ASSERT_EQ(telemetry->sent.size(), 2u);
    EXPECT_EQ(telemetry->sent[0].resultCode, 205);
    EXPECT_EQ(telemetry->sent[0].message, "Failed to create upgrades directory");
    EXPECT_TRUE(telemetry->sent[0].failed);
    EXPECT_EQ(telemetry->sent[0].errorCode, 205);
    EXPECT_EQ(telemetry->sent[0].httpStatusCode, 0);
    EXPECT_EQ(telemetry->sent[1].errorCode, 200);

    // A telemetry that can no longer send is not the reporter's problem.
    telemetry->throwOnSend = true;
    EXPECT_NO_THROW(bridge.sendTelemetryErrorCode(3, "Local domain directory is not writable"));
    EXPECT_NO_THROW(InstallerTelemetry(nullptr).sendTelemetryErrorCode(3, "x"));
}
