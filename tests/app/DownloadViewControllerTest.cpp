/*
 * Follows the download view from the first report to the opening of the client. The engine counts
 * 0 to 100 twice, once for downloading and once for installing, and the view joins both into one
 * bar: half the progress while downloading, 50 plus half of it while installing. The text moves in
 * coarser steps than the bar. Reports travel from the bridge through the main queue to whichever
 * download view is current.
 */
#include "app/DownloadViewController.h"

#include "platform/ui/ImageView.h"
#include "platform/ui/Label.h"
#include "platform/ui/ProgressBar.h"
#include "tests/app/FrontEndFixture.h"

namespace {

using S = WebInstallerState;

struct ProgressCase {
    int32_t progress;
    double bar;
    const char* text;
};

class DownloadViewTest : public FrontEndTest {
protected:
    void SetUp() override {
        FrontEndTest::SetUp();
        launch();
        mView = shown<DownloadViewController>();
        // A fatal failure in SetUp() makes the framework skip the test body, so the tests can use
        // mView without checking it.
        ASSERT_TRUE(mView);
    }

    // The cases run in order against one view, so the text expected for a case can depend on the
    // reports before it.
    void expectProgress(S state, const std::vector<ProgressCase>& cases) {
        for (const auto& c : cases) {
            reportProgress(c.progress, state);
            EXPECT_DOUBLE_EQ(mView->progressIndicator()->value(), c.bar) << "progress " << c.progress;
            EXPECT_EQ(mView->progressText()->text(), c.text) << "progress " << c.progress;
        }
    }

    std::shared_ptr<DownloadViewController> mView;
};

TEST_F(DownloadViewTest, DownloadFillsTheFirstHalfAndTheTextMovesInTens) {
    reportState(S::CheckPriorInstallation, S::Downloading);
    EXPECT_EQ(backgroundName(), "gradient-downloading");
    EXPECT_EQ(mView->titleText()->text(), "Installing Halvo...");
    EXPECT_EQ(mView->iconView()->image()->name(), "01-downloading");
    EXPECT_TRUE(mView->iconView()->isAccessibilityHidden());

    // The bar takes half the exact progress, while the text takes half of the tenth last reached:
    // 55 puts the bar at 27.5, but the text counts 50 and shows 25%. The accessibility value is a
    // fraction, so a half-full bar reads 0.5.
    expectProgress(S::Downloading, {{0, 0, "0%"}, {7, 3.5, "0%"}, {10, 5, "5%"}, {55, 27.5, "25%"}, {100, 50, "50%"}});
    EXPECT_DOUBLE_EQ(*mView->progressIndicator()->accessibilityValue(), 0.5);
}

// A package under 6.4 MiB reports a share per 64 KiB chunk, none of them a multiple of ten
// before the end: the text follows the bar through every tenth it passes.
TEST_F(DownloadViewTest, ProgressBetweenTheTensStillMovesTheText) {
    reportState(S::CheckPriorInstallation, S::Downloading);
    expectProgress(S::Downloading, {{6, 3, "0%"},
                                    {12, 6, "5%"},
                                    {18, 9, "5%"},
                                    {24, 12, "10%"},
                                    {48, 24, "20%"},
                                    {93, 46.5, "45%"},
                                    {99, 49.5, "45%"},
                                    {100, 50, "50%"}});
    EXPECT_DOUBLE_EQ(*mView->progressIndicator()->accessibilityValue(), 0.5);
}

// Installing adds 50 to both rules: 12 puts the bar at 56, and the text, counting from 10, shows
// 55%.
TEST_F(DownloadViewTest, InstallationFillsTheSecondHalfAndOpensAtEightyPercent) {
    reportState(S::CheckPriorInstallation, S::Downloading);
    reportProgress(100, S::Downloading);
    reportState(S::Downloading, S::Installing);
    EXPECT_EQ(backgroundName(), "gradient-installing");
    EXPECT_EQ(mView->iconView()->image()->name(), "02-installing");
    EXPECT_EQ(announcementTexts(), std::vector<std::string>{"Installing Halvo. Progress 50%"});

    expectProgress(S::Installing, {{5, 52.5, "50%"}, {12, 56, "55%"}, {15, 57.5, "55%"}});
    EXPECT_EQ(mView->titleText()->text(), "Installing Halvo...");
    // The second report also lies past the opening threshold, which is how the announcement check
    // below can tell that it is not repeated.
    expectProgress(S::Installing, {{80, 90, "90%"}, {100, 100, "100%"}});
    EXPECT_EQ(mView->titleText()->text(), "Opening Halvo...");
    EXPECT_EQ(mView->iconView()->image()->name(), "03-success");
    EXPECT_EQ(backgroundName(), "gradient-opening");
    EXPECT_EQ(announcementTexts(), (std::vector<std::string>{"Installing Halvo. Progress 50%", "Opening Halvo."}))
        << "the opening announcement is made once";
}

TEST_F(DownloadViewTest, ProgressInAnyOtherStateEmptiesTheBarAndKeepsTheText) {
    // Leaves 20% in the text for the next report to keep; that report's own 60 is used neither for
    // the bar nor for the text.
    reportProgress(40, S::Downloading);
    reportProgress(60, S::CheckPriorInstallation);
    EXPECT_DOUBLE_EQ(mView->progressIndicator()->value(), 0);
    EXPECT_EQ(mView->progressText()->text(), "20%");
}

TEST_F(DownloadViewTest, InstallingWithAnEmptyBarIsNotAnnounced) {
    // Goes to installing without a download, so the bar is still at zero. The background changes
    // all the same.
    reportState(S::CheckPriorInstallation, S::Installing);
    EXPECT_TRUE(mApp->announcements().empty());
    EXPECT_EQ(backgroundName(), "gradient-installing");
}

TEST_F(DownloadViewTest, ReportsFromAnotherThreadWaitForTheMainQueue) {
    // Goes to the bridge directly, without running the main queue, so the report is still waiting
    // until pump().
    mBridge->reportProgress(20, S::Downloading);
    EXPECT_DOUBLE_EQ(mView->progressIndicator()->value(), 0) << "nothing is touched off the main thread";
    pump();
    EXPECT_DOUBLE_EQ(mView->progressIndicator()->value(), 10);
}

TEST_F(DownloadViewTest, ARetryStartsTheInstallingTextAgainFromTheFirstTenth) {
    reportProgress(100, S::Downloading);
    // 50 plus half of 60 gives 80%, well past what the retry reports first.
    reportProgress(60, S::Installing);
    EXPECT_EQ(mView->progressText()->text(), "80%");
    reportState(S::Installing, S::Error, FailureReason{FailureError::GeneralFailure, true});
    ASSERT_TRUE(shown<FailureViewController>());

    shown<FailureViewController>()->retryClicked();
    auto retried = shown<DownloadViewController>();
    ASSERT_TRUE(retried);
    // mView still holds the old controller, so the new one cannot have been given the same
    // address.
    ASSERT_NE(retried, mView);
    reportProgress(15, S::Installing);
    // 15 counts as 10, which gives 55%; the tenths reached by the first run do not hold the new
    // view's text back.
    EXPECT_EQ(retried->progressText()->text(), "55%");
}

TEST_F(DownloadViewTest, APercentagePatternIsNeverUsedAsAFormat) {
    // The translation carries extra conversions. As a printf format they would read arguments that
    // were not passed; just the known number pattern is replaced, and the rest comes out as
    // written.
    platform::ui::setLocalizationTableForTesting(
        std::map<std::string, std::string>{{"Installing Halvo. Progress %2.f%%", "%s %n Fortschritt %2.f%%"}});
    reportProgress(100, S::Downloading);
    reportState(S::Downloading, S::Installing);
    EXPECT_EQ(announcementTexts(), std::vector<std::string>{"%s %n Fortschritt 50%"});
}

}  // namespace
