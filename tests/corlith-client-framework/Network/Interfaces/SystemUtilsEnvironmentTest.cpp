/*
 * Checks how the server environment is chosen and when a core framework counts as the government
 * cloud. The inputs are two process-wide FedRAMP overrides, the parsed command line and the
 * catalogue URL a fake network manager answers. The fixture puts the overrides and the command
 * line back to a neutral state around each test, so a test sets just what it is about.
 */
#include "Network/Interfaces/SystemUtilsEnvironment.h"

#include <gtest/gtest.h>

#include <vector>

#include "Utilities/FipsUtils.h"
#include "Utilities/SystemUtilsCommandLineParser.h"
#include "tests/support/FakeCoreFramework.h"
#include "tests/support/FakeNetworkManager.h"

namespace {

using corlith::FipsUtils;

class SystemEnvironmentTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Overridden to false rather than left alone, so a true result in a test comes from what
        // that test sets up.
        FipsUtils::TestAPI::overrideFedRampValue(true, false);
        FipsUtils::TestAPI::overrideUserSelectedFedRampValue(true, false);
        setArguments({});
    }
    void TearDown() override {
        FipsUtils::TestAPI::overrideFedRampValue(false, false);
        FipsUtils::TestAPI::overrideUserSelectedFedRampValue(false, false);
        setArguments({});
    }

    // Taken by value because argv needs writable characters. The program name goes in before any
    // pointer is taken, as inserting later could move the strings. One option gives argc 2 and
    // three argv entries, the last a null that argc leaves out. The pointers die with this call.
    static void setArguments(std::vector<std::string> options) {
        options.insert(options.begin(), "program");
        std::vector<char*> argv;
        for (std::string& option : options) argv.push_back(&option[0]);
        argv.push_back(nullptr);
        SystemUtils::CommandLineParser::Instance().parse(static_cast<int>(options.size()), argv.data());
    }

    // A core framework whose network manager answers `catalogueUrl`.
    void makeFramework(const std::string& catalogueUrl) {
        mNetworkManager = std::make_shared<testsupport::FakeNetworkManager>();
        mNetworkManager->setServiceCatalogueUrl(catalogueUrl);
        mCoreFramework = std::make_shared<testsupport::FakeCoreFramework>();
        mCoreFramework->setNetworkManager(mNetworkManager);
    }

    std::shared_ptr<testsupport::FakeNetworkManager> mNetworkManager;
    std::shared_ptr<testsupport::FakeCoreFramework> mCoreFramework;
};

TEST_F(SystemEnvironmentTest, ServerEnvironmentFromFedRampOrTheCommandLine) {
    struct Case {
        const char* name;
        bool fedRampRequired;
        std::vector<std::string> arguments;
        std::string url;
    };
    // The first row sets the switch and a conflicting argument together, which shows that the
    // switch takes precedence.
    const Case cases[] = {
        {"FedRAMP wins", true, {"/serverEnv=integration"}, SystemUtils::fedRampR4kUrl()},
        {"integration", false, {"/serverEnv=integration"}, SystemUtils::integrationR4kUrl()},
        {"fedramp by name", false, {"/serverEnv=fedramp"}, SystemUtils::fedRampR4kUrl()},
        {"names are case-sensitive", false, {"/serverEnv=Integration"}, ""},
        {"unknown name", false, {"/serverEnv=production"}, ""},
        {"absent", false, {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FipsUtils::TestAPI::overrideFedRampValue(true, c.fedRampRequired);
        setArguments(c.arguments);
        EXPECT_EQ(c.url, SystemUtils::getServerEnvironment());
    }
    // The rows above compare against these same functions, so a changed URL would still pass
    // there; the fixed lengths catch one that grows or shrinks.
    EXPECT_EQ(43u, SystemUtils::fedRampR4kUrl().size());
    EXPECT_EQ(43u, SystemUtils::integrationR4kUrl().size());
}

TEST_F(SystemEnvironmentTest, GovernmentCloudByTheNetworkManagersCatalogueUrl) {
    struct Case {
        const char* name;
        std::string catalogueUrl;
        bool fedramp;
    };
    const Case cases[] = {
        {"same url", SystemUtils::fedRampR4kUrl(), true},
        {"other letter case", "HTTPS://R4K-GOVT.CORLITH.INVALID/r4k/API/v1", true},
        {"integration", SystemUtils::integrationR4kUrl(), false},
        {"empty", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Builds fresh fakes for each row, so no URL carries over from the row before.
        makeFramework(c.catalogueUrl);
        const corlith::handle<ICoreFramework> handle(std::static_pointer_cast<ICoreFramework>(mCoreFramework));
        EXPECT_EQ(c.fedramp, isFedrampR4KUrl(handle));
        // With both switches off from SetUp, the URL alone decides here too.
        EXPECT_EQ(c.fedramp, SystemUtils::isFedrampEnv(handle));
    }
}

TEST_F(SystemEnvironmentTest, AMissingFrameworkOrNetworkManagerIsNotTheGovernmentCloud) {
    EXPECT_FALSE(isFedrampR4KUrl(corlith::handle<ICoreFramework>()));

    // Starts from the matching URL, so the false below comes from the missing manager and not from
    // a mismatch.
    makeFramework(SystemUtils::fedRampR4kUrl());
    corlith::handle<ICoreFramework> expired(std::static_pointer_cast<ICoreFramework>(mCoreFramework));
    mCoreFramework->setNetworkManager(nullptr);
    EXPECT_FALSE(isFedrampR4KUrl(expired));

    mCoreFramework.reset();
    EXPECT_FALSE(isFedrampR4KUrl(expired));
    EXPECT_FALSE(SystemUtils::isFedrampEnv(expired));
}

// An empty handle yields no URL match, so true can come only from a switch. Each is turned on
// while the other is off.
TEST_F(SystemEnvironmentTest, FedRampSwitchesDecideWithoutTheFramework) {
    FipsUtils::TestAPI::overrideUserSelectedFedRampValue(true, true);
    EXPECT_TRUE(SystemUtils::isFedrampEnv(corlith::handle<ICoreFramework>()));
    FipsUtils::TestAPI::overrideUserSelectedFedRampValue(true, false);
    FipsUtils::TestAPI::overrideFedRampValue(true, true);
    EXPECT_TRUE(SystemUtils::isFedrampEnv(corlith::handle<ICoreFramework>()));
}

}  // namespace
