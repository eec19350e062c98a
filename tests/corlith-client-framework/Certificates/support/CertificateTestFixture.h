#pragma once

// What the certificate tests share: the test PKI, records made from its chains, log capture,
// pinning tables and the FIPS switch put back after every test.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Certificates/CertificateContextImpl.h"
#include "Certificates/CertificateInfo.h"
#include "Certificates/CertificatePinning.h"
#include "Core/RootLoggerWrapper.h"
#include "Utilities/FipsUtils.h"
#include "tests/corlith-client-framework/Core/CapturingSink.h"
#include "tests/corlith-client-framework/OpenSSLHelpers/support/TestCertificates.h"

namespace testing_certs {

inline std::shared_ptr<network::certificate_info> makeInfo(std::vector<Der> chain, const std::string& host,
                                                           bool verified = true, int64_t error = 0) {
    auto info = std::make_shared<network::certificate_info>(host, std::move(chain), error);
    info->verified = verified;
    return info;
}

// The public key of a certificate as the pinned-key tables hold it.
inline std::string keyHexOf(const TestCertificate& certificate) {
    return cert::CertificateContextImpl(makeInfo({certificate.der}, "")).certificates().at(0).publicKey.keyHex;
}

inline Der damaged(Der der) {
    der.resize(der.size() / 2);
    return der;
}

class CertificateTest : public ::testing::Test {
protected:
    void SetUp() override {
        cert::PinningTablesTestAPI::reset();
        // The machine's own defaults must not decide a test.
        corlith::FipsUtils::TestAPI::overrideFipsValue(true, false);
        mSink = std::make_shared<corlith::testing::CapturingSink>();
        corlith::RootLoggerWrapper::registerLogger(mSink);
        corlith::RootLoggerWrapper::flush();
    }
    void TearDown() override {
        corlith::RootLoggerWrapper::unregisterLogger(mSink);
        corlith::FipsUtils::TestAPI::overrideFipsValue(false, false);
        cert::PinningTablesTestAPI::reset();
    }

    // Messages logged since the last clearLog() that contain `marker`.
    std::vector<std::string> logged(const std::string& marker) {
        corlith::RootLoggerWrapper::flush();
        return mSink->messagesWith(marker);
    }
    void clearLog() {
        corlith::RootLoggerWrapper::flush();
        corlith::RootLoggerWrapper::unregisterLogger(mSink);
        mSink = std::make_shared<corlith::testing::CapturingSink>();
        corlith::RootLoggerWrapper::registerLogger(mSink);
    }

    TestPki& mPki = TestPki::instance();
    std::shared_ptr<corlith::testing::CapturingSink> mSink;
};

}  // namespace testing_certs
