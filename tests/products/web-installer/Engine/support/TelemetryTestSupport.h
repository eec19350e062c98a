#pragma once

// The set-up shared by the installer telemetry tests: a private home whose user defaults
// point the metrics service at https://metrics.test, identifiers and clock made
// predictable, the network manager and core framework test doubles, and golden documents
// read from tests/products/web-installer/Engine/data/.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <cpprest/json.h>

#include "Core/Guid.h"
#include "Core/TimeUtils.h"
#include "Network/Interfaces/RestResponse.h"
#include "Network/Requests/RestRequest.h"
#include "Utilities/UniqueHWId.h"
#include "platform/system/UserDefaults.h"
#include "products/web-installer/Engine/PerformanceMetricRecord.h"
#include "products/web-installer/Engine/WebInstallerTelemetry.h"
#include "tests/platform/system/support/TestEnvironment.h"
#include "tests/support/FakeCoreFramework.h"
#include "tests/support/FakeNetworkManager.h"

namespace telemetry_support {

// 2023-11-14T22:13:20.123Z
constexpr int64_t kNowMs = 1700000000123;
constexpr const char* kNowText = "2023-11-14T22:13:20.123Z";
constexpr const char* kMetricsBaseUrl = "https://metrics.test/metrics/api/v1";

// The JSON text without the white space between tokens, so golden files can be laid out
// for reading while the comparison still sees key order and value types.
inline std::string compactJson(const std::string& text) {
    std::string out;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        if (inString) {
            out += c;
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
            out += c;
        } else if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
            out += c;
        }
    }
    return out;
}

inline void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// A golden document, compacted, with "@MACHINE_ID@" standing for this machine's hash.
inline std::string golden(const std::string& name) {
    std::ifstream file(std::string(CORLITH_TEST_DATA_DIR) + "/" + name, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    EXPECT_TRUE(file.good()) << "cannot read " << name;
    std::string text = compactJson(content.str());
    replaceAll(text, "@MACHINE_ID@", UniqueHWId().getMachineHash());
    return text;
}

// The n-th guid of a test: 00000000-0000-0000-0000-0000000000nn.
inline std::string nthGuid(int n) {
    corlith::guid::Bytes bytes = {};
    bytes[14] = static_cast<unsigned char>(n >> 8);
    bytes[15] = static_cast<unsigned char>(n);
    return corlith::guid(bytes).toString();
}

class TelemetryTest : public ::testing::Test {
public:
    void SetUp() override {
        writeMetricsOrigin("https://metrics.test");
        TimeUtils::overrideable::g_getNowFunc = [] { return kNowMs; };
        freshStart();
    }

    void TearDown() override {
        telemetry.reset();
        network.reset();
        corlith::gGenerateGuidFunc = corlith::guid::defaultGenerateGuid;
        TimeUtils::overrideable::g_getNowFunc = TimeUtils::defaultGetNow;
    }

    // New test doubles and record, and guids counted from 1 again: for tables whose rows
    // each need a telemetry of their own.
    void freshStart() {
        telemetry.reset();
        corlith::gGenerateGuidFunc = [counter = std::make_shared<std::atomic<int>>(0)] {
            corlith::guid::Bytes bytes = {};
            const int n = ++*counter;
            bytes[14] = static_cast<unsigned char>(n >> 8);
            bytes[15] = static_cast<unsigned char>(n);
            return corlith::guid(bytes);
        };
        network = std::make_shared<testsupport::FakeNetworkManager>();
        core = std::make_shared<testsupport::FakeCoreFramework>();
        core->setNetworkManager(network);
        record = std::make_shared<webinstaller::PerformanceMetricRecord>();
    }

    // The metrics service's origin in the user's defaults.
    void writeMetricsOrigin(const std::string& origin) {
        const std::string path = platform::UserDefaults::filePath();
        home.folder().write("home/.config/" + path.substr(path.find_last_of('/') + 1),
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                            "<key>MetricsServiceOrigin</key><string>" +
                                origin + "</string></dict></plist>");
    }

    // The first guid made after SetUp is the telemetry's session id.
    std::shared_ptr<webinstaller::WebInstallerTelemetry> makeTelemetry(const std::string& osName = "",
                                                                       const std::string& osVersion = "") {
        telemetry = std::make_shared<webinstaller::WebInstallerTelemetry>(core, record, osName, osVersion);
        return telemetry;
    }

    std::vector<network::RestRequest> requests() const { return network->restRequests(); }

    std::string body(size_t index) const {
        const auto all = requests();
        return index < all.size() ? all[index].jsonPayload.serialize() : std::string();
    }

    web::json::value metric(size_t index) const { return requests().at(index).jsonPayload.at("metrics").at(0); }

    testing_support::TestHome home;
    std::shared_ptr<testsupport::FakeNetworkManager> network;
    std::shared_ptr<testsupport::FakeCoreFramework> core;
    std::shared_ptr<webinstaller::PerformanceMetricRecord> record;
    std::shared_ptr<webinstaller::WebInstallerTelemetry> telemetry;
};

}  // namespace telemetry_support
