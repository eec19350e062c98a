// Real GTK windows on a virtual X server, with input sent through the server itself.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <csignal>
#include <filesystem>
#include <optional>

#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/GtkPeers.h"
#include "platform/ui/Image.h"
#include "platform/ui/Label.h"
#include "platform/ui/Resources.h"
#include "platform/ui/TerminationSignals.h"
#include "platform/ui/Window.h"
#include "tests/platform/ui/GtkTestDisplay.h"
#include "tests/support/DesktopHandlerHome.h"
#include "tests/support/SignalStartProbe.h"
#include "tests/support/TerminationSignalCases.h"

namespace ui = platform::ui;

namespace {

// Gives each test a fresh GTK application and a 320 by 200 window. Buttons made by addButton
// record their titles in mClicks in the order they are run, so a test sends input through the
// backend, lets the loop run with waitFor and then reads what arrived.
class GtkBackendTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        // A fatal assertion here leaves SetUp at once and GoogleTest skips the test body, but
        // TearDown still runs, so mApp and mWindow may be null there.
        ASSERT_TRUE(gtk_test::ensureDisplay(reason)) << "No X server could be started: " << reason;
        ui::Application::Options options;
        options.backend = ui::BackendKind::Gtk;
        mApp = gtk_test::createApplication(options);
        ASSERT_TRUE(mApp) << "GTK could not open the virtual display";
        mWindow = std::make_unique<ui::Window>(ui::Size{320, 200});
        mWindow->setTitle("Test");
        mWindow->setBackgroundColor(ui::Color{0.1, 0.1, 0.2, 1});
    }

    void TearDown() override {
        // The window goes while its application still exists, and the loop then handles what the
        // closing has queued, before the application itself is released.
        mWindow.reset();
        if (mApp) mApp->processPendingWork();
    }

    // Buttons share one row and size, so only x tells them apart: 40 and 180 lie side by side,
    // while two buttons at the same x cover each other. The action copies the name but keeps a
    // pointer to the fixture.
    std::shared_ptr<ui::Button> addButton(const std::string& name, double x) {
        auto button = std::make_shared<ui::Button>(ui::Rect(x, 120, 100, 32));
        button->setTitle(name);
        button->setAction([this, name] { mClicks.push_back(name); });
        mWindow->contentView()->addSubview(button);
        return button;
    }

    // Input travels through the X server and comes back as events, so its effect cannot be checked
    // right after sending it. This runs the loop until the condition holds, and a false result
    // means the limit was reached.
    bool waitFor(const std::function<bool()>& done) { return mApp->runUntil(done, 10); }

    std::shared_ptr<ui::Application> mApp;
    std::unique_ptr<ui::Window> mWindow;
    std::vector<std::string> mClicks;
};

// Raises its signal from the launch callback, when run() is already under way, and counts only the
// requests that come through the signal's own callback. Answering Now lets run() return.
struct SignalledDelegate : ui::IApplicationDelegate {
    explicit SignalledDelegate(int signal) : mSignal(signal) {}
    void applicationDidFinishLaunching() override { std::raise(mSignal); }
    ui::TerminateReply applicationShouldTerminateAfterSignal() override {
        ++requests;
        return ui::TerminateReply::Now;
    }
    const int mSignal;
    int requests = 0;
};

// The window's loop takes every signal by which a terminal or a session ends a program as the
// loop without a window does: one termination request, and the process lives on to hear it.
TEST_F(GtkBackendTest, EveryTerminationSignalEndsTheLoopAsARequest) {
    // Each round below makes an application of its own and runs it without a window. TearDown's
    // later reset of the empty pointer does nothing.
    mWindow.reset();
    for (const testsupport::TerminationSignalCase& c : testsupport::terminationSignalCases()) {
        SCOPED_TRACE(c.name);
        ui::Application::Options options;
        options.backend = ui::BackendKind::Gtk;
        auto app = gtk_test::createApplication(options);
        ASSERT_TRUE(app);
        auto delegate = std::make_shared<SignalledDelegate>(c.signal);
        app->setDelegate(delegate);
        app->run();
        EXPECT_EQ(delegate->requests, 1);
        EXPECT_TRUE(app->isTerminated());
        EXPECT_FALSE(ui::takeTerminationRequest()) << "the signal was taken once";
    }
}

TEST_F(GtkBackendTest, ClicksAndKeysReachTheModelThroughTheXServer) {
    auto one = addButton("one", 40);
    auto two = addButton("two", 180);
    // The second button gets Return as its key equivalent, so that the test can tell the focused
    // button from the default one.
    two->setKeyEquivalent("\r");
    one->setNextKeyView(two);
    two->setNextKeyView(one);
    // This button has the same frame as "one" and is added after it, so the click on "one" also
    // shows that a hidden button does not catch input meant for the one it covers.
    auto hidden = addButton("hidden", 40);
    hidden->setHidden(true);
    mWindow->makeKeyAndOrderFront();
    mApp->processPendingWork();

    ASSERT_TRUE(mApp->backend().click(*one));
    ASSERT_TRUE(waitFor([&] { return mClicks.size() == 1; }));
    EXPECT_EQ(mClicks[0], "one");
    EXPECT_EQ(mWindow->firstResponder(), one.get()) << "a click gives the button the focus";

    // Return runs the focused button, even where another is the default one.
    ASSERT_TRUE(mApp->backend().pressKey(*mWindow, ui::Key::Return));
    ASSERT_TRUE(waitFor([&] { return mClicks.size() == 2; }));
    EXPECT_EQ(mClicks[1], "one");

    ASSERT_TRUE(mApp->backend().pressKey(*mWindow, ui::Key::Tab));
    EXPECT_TRUE(waitFor([&] { return mWindow->firstResponder() == two.get(); }));
    ASSERT_TRUE(mApp->backend().pressKey(*mWindow, ui::Key::Return));
    ASSERT_TRUE(waitFor([&] { return mClicks.size() == 3; }));
    EXPECT_EQ(mClicks[2], "two");

    EXPECT_FALSE(mApp->backend().click(*hidden)) << "a hidden button cannot be clicked";
}

TEST_F(GtkBackendTest, ASheetKeepsClicksFromTheContent) {
    // The larger window leaves room below the alert's panel: the content button moves to y 320 and
    // ends at 352, inside the height of 400.
    mWindow->setContentSize(ui::Size{600, 400});
    auto content = addButton("content", 250);
    content->setFrame(ui::Rect(250, 320, 100, 32));
    mWindow->makeKeyAndOrderFront();
    auto alert = std::make_shared<ui::Alert>();
    alert->setMessageText("Stop?");
    alert->setInformativeText("Everything stops.");
    alert->addButton("Go On");
    alert->addButton("Stop");
    std::vector<long> responses;
    alert->beginSheetModal(*mWindow, [&](long response) { responses.push_back(response); });
    mApp->processPendingWork();

    // The content button lies under the dimmed layer, outside the panel.
    mApp->backend().click(*content);
    // The condition is never true, so the loop runs for the whole 0.2, giving a click that wrongly
    // got through the time to arrive.
    mApp->runUntil([] { return false; }, 0.2);
    EXPECT_TRUE(mClicks.empty());
    EXPECT_EQ(mWindow->attachedSheet(), alert.get());

    // Index 1 is "Stop", the second button added, hence the second button's return value below.
    ASSERT_TRUE(mApp->backend().click(*alert->buttons()[1]));
    ASSERT_TRUE(waitFor([&] { return !responses.empty(); }));
    EXPECT_EQ(responses[0], ui::kAlertSecondButtonReturn);
    EXPECT_EQ(mWindow->attachedSheet(), nullptr);
}

TEST_F(GtkBackendTest, CapturesTheWindowAsDrawn) {
    auto label = std::make_shared<ui::Label>(ui::Rect(20, 20, 280, 40));
    label->setTextAttributes(ui::TextAttributes{18, ui::FontWeight::Semibold, ui::Color::white(), 0});
    label->setText("Hello");
    mWindow->contentView()->addSubview(label);
    mWindow->makeKeyAndOrderFront();

    auto folder = std::filesystem::path(CORLITH_BINARY_DIR) / "screenshots" / "platform_ui";
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(mApp->backend().capture(*mWindow, (folder / "label.png").string()));
    // The capture is read back as a named resource, "label" standing for label.png. The directory
    // is a setting shared by the process, so it is set again before the assertion, which could
    // otherwise leave the test early with this folder still in place.
    ui::setResourceDirectory(folder.string());
    auto shot = ui::Image::named("label");
    ui::setResourceDirectory("");
    ASSERT_TRUE(shot);
    EXPECT_EQ(shot->size(), (ui::Size{320, 200}));
}

// A link the window opens (the failure view's web app) starts the desktop's handler as every
// program of ours starts, whatever signals are held or ignored here: read by the handler itself.
TEST_F(GtkBackendTest, TheDesktopsHandlerOfALinkStartsWithTheDefaultSignals) {
    testsupport::DesktopHandlerHome& desktop = testsupport::DesktopHandlerHome::forProcess();
    ASSERT_TRUE(desktop.ready());
    const std::string report = desktop.freshReport();
    {
        // A child process inherits blocked and ignored signals, even across exec. The link is
        // therefore opened inside this scope, while the signals are held, and the wait for the
        // report comes after it.
        testsupport::HeldSignals held;
        mApp->openUrl(testsupport::DesktopHandlerHome::kUrl);
    }
    EXPECT_EQ(testsupport::waitForSignalStartReport(report), testsupport::kDefaultSignalStart);
}

// Our texts are drawn at their designed sizes with the desktop's default font (10 points at 96
// dots an inch) and grow with the user's font setting, also when it changes while the window
// is open, a button's title as much as a label.
TEST_F(GtkBackendTest, TextFollowsTheUsersFontSize) {
    const ui::TextAttributes attributes{12, ui::FontWeight::Regular, ui::Color::white(), 0};
    auto label = std::make_shared<ui::Label>(ui::Rect(10, 10, 300, 60));
    label->setAttributedText(ui::AttributedString{"Installing", attributes});
    mWindow->contentView()->addSubview(label);
    auto button = addButton("title", 40);
    button->setAttributedTitle(ui::AttributedString{"Try Again", attributes});
    auto plain = addButton("Close", 180);  // the style sheet's size
    mWindow->makeKeyAndOrderFront();
    mApp->processPendingWork();

    GtkWidget* labelWidget = ui::GtkViewPeer::of(*label)->widget();
    // Finds the label among the children of the button's inner container, or gives null when there
    // is none. The callback is a plain C function pointer, so the lambda captures nothing and
    // hands its result back through the user data pointer.
    const auto titleOf = [](ui::Button& of) {
        GtkWidget* title = nullptr;
        gtk_container_forall(
            GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(ui::GtkViewPeer::of(of)->widget()))),
            [](GtkWidget* child, gpointer found) {
                if (GTK_IS_LABEL(child)) *static_cast<GtkWidget**>(found) = child;
            },
            &title);
        return title;
    };
    GtkWidget* titleWidget = titleOf(*button);
    GtkWidget* plainWidget = titleOf(*plain);
    ASSERT_TRUE(titleWidget && plainWidget);
    // The height of a text's lines as laid out to be drawn.
    const auto height = [](GtkWidget* text) {
        // The logical rectangle covers the full line height, whichever letters the text has, so
        // different texts can be compared by font size alone.
        PangoRectangle logical{};
        pango_layout_get_pixel_extents(gtk_label_get_layout(GTK_LABEL(text)), nullptr, &logical);
        return logical.height;
    };
    // The same text at exactly its designed size in pixels.
    PangoLayout* designed = gtk_widget_create_pango_layout(labelWidget, "Installing");
    PangoAttrList* designedSize = pango_attr_list_new();
    // An absolute size is in device units, not points, so the font resolution does not change it.
    // The list takes ownership of the attribute, and the layout keeps its own reference to the
    // list, which allows the unref below.
    pango_attr_list_insert(designedSize, pango_attr_size_new_absolute(12 * PANGO_SCALE));
    pango_layout_set_attributes(designed, designedSize);
    pango_attr_list_unref(designedSize);
    PangoRectangle designedExtent{};
    pango_layout_get_pixel_extents(designed, nullptr, &designedExtent);
    g_object_unref(designed);

    GtkSettings* settings = gtk_settings_get_default();
    gchar* saved = nullptr;
    g_object_get(settings, "gtk-font-name", &saved, nullptr);
    g_object_set(settings, "gtk-font-name", "Sans 10", nullptr);
    EXPECT_TRUE(waitFor([&] { return height(labelWidget) == designedExtent.height; }))
        << height(labelWidget) << " against " << designedExtent.height << " at the default font";
    // These heights are the baseline for the doubled font, so they are read only after the label
    // has settled at the default one.
    const int defaultLabel = height(labelWidget);
    const int defaultTitle = height(titleWidget);
    const int defaultPlain = height(plainWidget);

    g_object_set(settings, "gtk-font-name", "Sans 20", nullptr);
    // Twice the font should give about twice the height, with room for rounding to whole pixels. A
    // label 18 pixels high must reach 18 * 17 / 10 = 30 and, by the last check, stay within 18 *
    // 23 / 10 = 41, so scaling applied twice, about 72, would fail.
    EXPECT_TRUE(waitFor([&] { return height(labelWidget) >= defaultLabel * 17 / 10; }))
        << height(labelWidget) << " against " << defaultLabel << " at twice the font size";
    EXPECT_GE(height(titleWidget), defaultTitle * 17 / 10);
    EXPECT_GE(height(plainWidget), defaultPlain * 17 / 10);
    EXPECT_LE(height(labelWidget), defaultLabel * 23 / 10);

    // The settings object is shared by the whole process, so the user's font must come back for
    // later tests. The checks since the change are EXPECTs, which do not leave the test when they
    // fail, so this line is still reached.
    g_object_set(settings, "gtk-font-name", saved, nullptr);
    g_free(saved);
}

}  // namespace
