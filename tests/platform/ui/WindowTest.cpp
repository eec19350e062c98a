/*
 * Drives a window on the headless backend and checks where keys go, how focus moves, how a sheet
 * takes over and gives back, and what closing and view changes report. The fixture creates the
 * application first, then a 400 x 300 window made key. Tests send keys through handleKey and read
 * the outcome from the first responder, from a list of clicked button names or from the sheet's
 * responses.
 */
#include "platform/ui/Window.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/ui/Alert.h"
#include "platform/ui/Application.h"
#include "platform/ui/Button.h"
#include "platform/ui/ViewController.h"

namespace ui = platform::ui;

namespace {

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ui::Application::Options options;
        options.backend = ui::BackendKind::Headless;
        options.manualClock = true;
        mApp = ui::Application::create(options);
        mWindow = std::make_unique<ui::Window>(ui::Size{400, 300});
        mWindow->makeKeyAndOrderFront();
    }

    // The button's action keeps a reference to clicks, so the vector must outlive every click,
    // while the name is copied into the action. The buttons all get the same frame, as these tests
    // reach them by key and focus and not by position.
    std::shared_ptr<ui::Button> addButton(const std::string& name, std::vector<std::string>& clicks) {
        auto button = std::make_shared<ui::Button>(ui::Rect(0, 0, 80, 30));
        button->setTitle(name);
        button->setAction([&clicks, name] { clicks.push_back(name); });
        mWindow->contentView()->addSubview(button);
        return button;
    }

    // Declared before the window, so it is destroyed after it.
    std::shared_ptr<ui::Application> mApp;
    std::unique_ptr<ui::Window> mWindow;
};

// Refuses to close until allow is set, and counts how often it was asked.
struct ClosingDelegate : ui::IWindowDelegate {
    bool windowShouldClose(ui::Window&) override {
        ++asked;
        return allow;
    }
    bool allow = false;
    int asked = 0;
};

// Return clicks the button with the focus ring, which a keyboard user moved there: the
// default button only when no shown button that takes clicks has the focus.
TEST_F(WindowTest, ReturnClicksTheFocusedButtonElseTheShownDefaultOne) {
    std::vector<std::string> clicks;
    auto close = addButton("close", clicks);
    auto retry = addButton("retry", clicks);
    auto other = addButton("other", clicks);
    // The carriage return as key equivalent is what makes this the default button.
    retry->setKeyEquivalent("\r");
    struct Case {
        const char* name;
        std::shared_ptr<ui::Button> focused;  // null: nothing has the focus
        std::function<void()> prepare;
        std::vector<std::string> clicked;
    };
    const std::vector<Case> cases = {
        {"the focus on another button", close, [] {}, {"close"}},
        {"the focus on the default button", retry, [] {}, {"retry"}},
        {"no focus", nullptr, [] {}, {"retry"}},
        {"the focused button disabled", other, [&] { other->setEnabled(false); }, {"retry"}},
        {"the focused button hidden", close, [&] { close->setHidden(true); }, {"retry"}},
        {"no focus, the default button hidden", nullptr, [&] { retry->setHidden(true); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share the three buttons, so what an earlier case hid or disabled is undone
        // first.
        for (const auto& button : {close, retry, other}) {
            button->setHidden(false);
            button->setEnabled(true);
        }
        // The focus is set before prepare runs, so a case can disable or hide a button that
        // already has it.
        mWindow->makeFirstResponder(c.focused.get());
        c.prepare();
        clicks.clear();
        // The result tells whether the key was used: it is false only in the last case, where no
        // button is left to click.
        EXPECT_EQ(mWindow->handleKey(ui::Key::Return), !c.clicked.empty());
        EXPECT_EQ(clicks, c.clicked);
    }
    mWindow->makeFirstResponder(close.get());
    retry->setHidden(true);
    clicks.clear();
    EXPECT_TRUE(mWindow->handleKey(ui::Key::Space)) << "space clicks the focused button";
    EXPECT_EQ(clicks, std::vector<std::string>{"close"});
}

TEST_F(WindowTest, TabWalksTheKeyViewLoopSkippingHiddenViews) {
    std::vector<std::string> clicks;
    auto a = addButton("a", clicks);
    auto b = addButton("b", clicks);
    auto c = addButton("c", clicks);
    a->setNextKeyView(b);
    b->setNextKeyView(c);
    c->setNextKeyView(a);
    // This also moves the focus at once; no separate makeFirstResponder is needed.
    mWindow->setInitialFirstResponder(a);
    EXPECT_EQ(mWindow->firstResponder(), a.get());

    mWindow->handleKey(ui::Key::Tab);
    EXPECT_EQ(mWindow->firstResponder(), b.get());
    // The focused view itself is hidden here, so the next Tab has to start from a view that is not
    // shown.
    b->setHidden(true);
    mWindow->handleKey(ui::Key::Tab);
    EXPECT_EQ(mWindow->firstResponder(), c.get()) << "focus stays on b until it moves; then c";
    mWindow->handleKey(ui::Key::Tab);
    EXPECT_EQ(mWindow->firstResponder(), a.get());
    mWindow->handleKey(ui::Key::Tab);
    EXPECT_EQ(mWindow->firstResponder(), c.get()) << "b is skipped while hidden";
    // Backwards from c the neighbour is b, still hidden, so the walk goes on to a.
    mWindow->handleKey(ui::Key::BackTab);
    EXPECT_EQ(mWindow->firstResponder(), a.get());

    // A loop of one hidden neighbour and itself keeps the focus where it is.
    c->setHidden(true);
    // With b hidden as well, the walk passes b and c and arrives back at a; it has to stop there
    // instead of circling.
    mWindow->handleKey(ui::Key::Tab);
    EXPECT_EQ(mWindow->firstResponder(), a.get());
}

TEST_F(WindowTest, ASheetTakesAllKeysAndAnswersWithItsButtonResponses) {
    std::vector<std::string> clicks;
    auto content = addButton("content", clicks);
    // The content button has both the focus and the Return key, so a key that slipped past the
    // sheet would show up in clicks.
    content->setKeyEquivalent("\r");
    mWindow->makeFirstResponder(content.get());

    auto alert = std::make_shared<ui::Alert>();
    alert->setMessageText("Quit?");
    alert->addButton("Continue");
    alert->addButton("Quit");
    // Escape is tied to the first button's response, which lets the test below tell it from a
    // click on the focused second button.
    alert->setEscapeResponse(ui::kAlertFirstButtonReturn);
    std::vector<long> responses;
    // The same alert is shown again for each run, and each answer is appended to responses, which
    // is compared as a whole at the end.
    auto begin = [&] { alert->beginSheetModal(*mWindow, [&](long response) { responses.push_back(response); }); };
    const auto& continueButton = alert->buttons()[0];
    const auto& quitButton = alert->buttons()[1];

    // Tab and Shift+Tab walk the sheet's buttons from its default one; Space clicks the focused.
    begin();
    EXPECT_EQ(mWindow->attachedSheet(), alert.get());
    EXPECT_TRUE(alert->isWindowVisible());
    EXPECT_FALSE(mWindow->sheetLayer()->isHidden());
    // The first button added is the sheet's default one and gets the focus.
    EXPECT_EQ(mWindow->firstResponder(), continueButton.get());
    EXPECT_TRUE(mWindow->handleKey(ui::Key::Tab));
    EXPECT_EQ(mWindow->firstResponder(), quitButton.get());
    EXPECT_TRUE(mWindow->handleKey(ui::Key::Tab));
    EXPECT_EQ(mWindow->firstResponder(), continueButton.get());
    EXPECT_TRUE(mWindow->handleKey(ui::Key::BackTab));
    EXPECT_EQ(mWindow->firstResponder(), quitButton.get());
    EXPECT_TRUE(mWindow->handleKey(ui::Key::Space));
    EXPECT_EQ(mWindow->firstResponder(), content.get()) << "the focus comes back when the sheet ends";

    // Return clicks the focused button; Escape gives the sheet's answer wherever the focus is.
    begin();
    EXPECT_TRUE(mWindow->handleKey(ui::Key::Return));
    begin();
    EXPECT_TRUE(mWindow->handleKey(ui::Key::Tab));
    EXPECT_TRUE(mWindow->handleKey(ui::Key::Return));
    begin();
    EXPECT_TRUE(mWindow->handleKey(ui::Key::Tab));
    EXPECT_TRUE(mWindow->handleKey(ui::Key::Escape));
    EXPECT_TRUE(clicks.empty()) << "the content behind the sheet gets nothing";

    begin();
    begin();  // ignored while shown
    // A click made in code ends the sheet just as a key does. It gives one answer although
    // beginSheetModal was called twice.
    EXPECT_TRUE(alert->buttons()[1]->performClick());

    begin();
    // Ending the sheet from outside hands the given code to the handler, even though no button
    // stands for it.
    mWindow->endSheet(*alert, ui::kModalResponseStop);
    // In order: Space on Quit, Return on Continue, Return on Quit, Escape with Quit focused, the
    // click on Quit, and endSheet.
    EXPECT_EQ(responses, (std::vector<long>{ui::kAlertSecondButtonReturn, ui::kAlertFirstButtonReturn,
                                            ui::kAlertSecondButtonReturn, ui::kAlertFirstButtonReturn,
                                            ui::kAlertSecondButtonReturn, ui::kModalResponseStop}));
    EXPECT_EQ(mWindow->attachedSheet(), nullptr);
    EXPECT_FALSE(alert->isWindowVisible());
    EXPECT_TRUE(mWindow->sheetLayer()->isHidden());
    EXPECT_EQ(mWindow->firstResponder(), content.get());
    EXPECT_TRUE(mWindow->handleKey(ui::Key::Return));
    EXPECT_EQ(clicks, std::vector<std::string>{"content"});
}

TEST_F(WindowTest, SheetHangsCentredFromTheTopAndFollowsTheWindowSize) {
    auto alert = std::make_shared<ui::Alert>();
    alert->addButton("OK");
    // A sheet may be shown without a handler for its answer.
    alert->beginSheetModal(*mWindow, nullptr);
    EXPECT_EQ(alert->window()->frame().minX(), (400 - ui::Alert::kPanelWidth) / 2);
    EXPECT_EQ(alert->window()->frame().minY(), 0);
    // The panel keeps its width, so 200 more units of window move its left edge by 100, and the
    // layer behind it grows to the full 600.
    mWindow->setContentSize(ui::Size{600, 300});
    EXPECT_EQ(alert->window()->frame().minX(), (600 - ui::Alert::kPanelWidth) / 2);
    EXPECT_EQ(mWindow->sheetLayer()->frame().width(), 600);
}

TEST_F(WindowTest, PerformCloseAsksTheDelegate) {
    auto delegate = std::make_shared<ClosingDelegate>();
    mWindow->setDelegate(delegate);
    EXPECT_FALSE(mWindow->performClose());
    EXPECT_TRUE(mWindow->isVisible());
    delegate->allow = true;
    EXPECT_TRUE(mWindow->performClose());
    EXPECT_FALSE(mWindow->isVisible());
    // Each performClose asked once, the refused one included.
    EXPECT_EQ(delegate->asked, 2);
}

TEST_F(WindowTest, ControllersHearWhenTheirViewEntersAWindowAndViewsFollowTheirSuperview) {
    // Records with each event whether the view already had its window at that moment.
    struct Controller : ui::ViewController {
        void viewWillAppear() override { events.push_back(view()->window() ? "will (in window)" : "will"); }
        void viewDidAppear() override { events.push_back(view()->window() ? "did (in window)" : "did"); }
        std::vector<std::string> events;
    };
    auto controller = std::make_shared<Controller>();
    auto filler = std::make_shared<ui::View>();
    filler->setFillsSuperview(true);
    controller->view()->addSubview(filler);
    EXPECT_TRUE(controller->events.empty()) << "not in a window yet";

    controller->view()->setFrame(ui::Rect(0, 0, 120, 80));
    mWindow->contentView()->addSubview(controller->view());
    // The first callback runs before the view has its window, the second once it is set.
    EXPECT_EQ(controller->events, (std::vector<std::string>{"will", "did (in window)"}));
    EXPECT_EQ(filler->frame(), ui::Rect(0, 0, 120, 80));
    EXPECT_EQ(filler->window(), mWindow.get());

    controller->view()->removeFromSuperview();
    // The filler was not removed itself: leaving the window has to reach the views further down
    // too.
    EXPECT_EQ(filler->window(), nullptr);
}

}  // namespace
