// The installer binary with its window on the virtual X server, against the local upgrade
// service: the service is down at first, so the run fails; the user clicks "Try Again" through
// the X server once the service is up, and the client is installed and launched. Each view is
// captured into the build folder's screenshots and its text region checked for drawn text.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "platform/system/Process.h"
#include "tests/app/end-to-end/InstallerEndToEndSupport.h"
#include "tests/platform/ui/GtkTestDisplay.h"
#include "tests/support/TerminationSignalCases.h"

// X11 last: its macros (None, True, Status...) would clash with the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace fs = std::filesystem;
using e2e::LocalUpgradeService;
using e2e::RunHome;

namespace {

// Where the views put their text and buttons, in window coordinates: every view fills the
// 600 x 400 window with its 520-wide title label centred; the failure view's two buttons
// (120 x 32, 14 apart) are centred in a 400-wide row at (100, 256).
struct Region {
    int x, y, width, height;
};
constexpr Region kFailureTitle{40, 158, 520, 32};
constexpr Region kDownloadTitle{40, 190, 520, 32};
constexpr Region kAlreadyInstalledTitle{40, 210, 520, 32};
// Left of where the download view's percentage goes.
constexpr Region kCloseButton{173, 256, 100, 32};
// The failure view's whole row of buttons.
constexpr Region kButtonRow{100, 256, 400, 32};
// The top of the quit sheet's light panel (420 wide, centred, hanging from the top edge),
// above its icon and text: dark background without the sheet.
constexpr Region kSheetTop{100, 4, 400, 12};
constexpr int kTryAgainX = 100 + (400 - (120 + 14 + 120)) / 2 + 120 + 14 + 60;
constexpr int kTryAgainY = 256 + 16;

// The installer's window on the display, found by the process id GTK gives its top level.
class X11Session {
public:
    X11Session() : mDisplay(XOpenDisplay(nullptr)) {}
    ~X11Session() {
        if (mDisplay) XCloseDisplay(mDisplay);
    }
    X11Session(const X11Session&) = delete;
    X11Session& operator=(const X11Session&) = delete;

    bool open() const { return mDisplay != nullptr; }

    // The viewable top-level window of `processId`, or 0.
    ::Window windowOf(int processId) {
        const Atom pidAtom = XInternAtom(mDisplay, "_NET_WM_PID", False);
        ::Window root = DefaultRootWindow(mDisplay), parent = 0, *children = nullptr;
        unsigned int count = 0;
        ::Window found = 0;
        if (!XQueryTree(mDisplay, root, &root, &parent, &children, &count)) return 0;
        for (unsigned int i = 0; i < count && !found; ++i) {
            XWindowAttributes attributes;
            if (!XGetWindowAttributes(mDisplay, children[i], &attributes) || attributes.map_state != IsViewable)
                continue;
            Atom type = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(mDisplay, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                                   &after, &data) == Success &&
                data && items == 1 && format == 32 &&
                static_cast<int>(*reinterpret_cast<unsigned long*>(data)) == processId) {
                found = children[i];
            }
            if (data) XFree(data);
        }
        if (children) XFree(children);
        return found;
    }

    // Clicks the left button at (x, y) of `window`, as a user's pointer would.
    bool click(::Window window, int x, int y) {
        int rootX = 0, rootY = 0;
        ::Window child = 0;
        if (!XTranslateCoordinates(mDisplay, window, DefaultRootWindow(mDisplay), x, y, &rootX, &rootY, &child)) {
            return false;
        }
        XTestFakeMotionEvent(mDisplay, -1, rootX, rootY, CurrentTime);
        XSync(mDisplay, False);
        XTestFakeButtonEvent(mDisplay, 1, True, CurrentTime);
        XTestFakeButtonEvent(mDisplay, 1, False, CurrentTime);
        XSync(mDisplay, False);
        return true;
    }

    // Gives `window` the keyboard focus, then presses and releases the key, as a user's
    // keyboard would.
    bool press(::Window window, KeySym key) {
        const KeyCode code = XKeysymToKeycode(mDisplay, key);
        if (!code) return false;
        XSetInputFocus(mDisplay, window, RevertToParent, CurrentTime);
        XSync(mDisplay, False);
        XTestFakeKeyEvent(mDisplay, code, True, CurrentTime);
        XTestFakeKeyEvent(mDisplay, code, False, CurrentTime);
        XSync(mDisplay, False);
        return true;
    }

    // Asks `window` to close, as a window manager does when its close button is pressed.
    bool close(::Window window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(mDisplay, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(mDisplay, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        const bool sent = XSendEvent(mDisplay, window, False, NoEventMask, &event) != 0;
        XSync(mDisplay, False);
        return sent;
    }

private:
    Display* mDisplay;
};

// What ImageMagick answers for `arguments`, or nothing when it fails.
std::optional<std::string> imageMagick(const std::vector<std::string>& arguments) {
    platform::ProcessOptions options;
    options.arguments = arguments;
    options.output = platform::StreamTarget::pipe();
    platform::ProcessRun run;
    if (platform::Process::run(options, run, std::chrono::seconds(30)) || !run.exit.succeeded()) return std::nullopt;
    return run.output;
}

// The share of a region's pixels that are near white: the views draw their text in white
// on dark gradients, so a drawn title lights a few per cent of its box, an empty one none.
double lightShare(const std::string& image, const Region& region) {
    const auto answer =
        imageMagick({"convert", image, "-crop",
                     std::to_string(region.width) + "x" + std::to_string(region.height) + "+" +
                         std::to_string(region.x) + "+" + std::to_string(region.y),
                     "+repage", "-colorspace", "Gray", "-threshold", "70%", "-format", "%[fx:mean]", "info:"});
    return answer ? std::stod(*answer) : -1;
}

class InstallerWindowEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        ASSERT_TRUE(gtk_test::ensureDisplay(reason)) << "No X server could be started: " << reason;
        mHome = std::make_unique<RunHome>(mFolder.path());
        mShots = fs::path(CORLITH_BINARY_DIR) / "screenshots" / "installer-end-to-end";
        fs::create_directories(mShots);
    }

    // Waits until the window shows light in `region` (a view's text or buttons drawn).
    bool waitForLight(::Window window, const Region& region, std::chrono::seconds limit) {
        const std::string probe = (mShots / "probe.png").string();
        const bool lit = e2e::waitFor(
            [&] {
                return imageMagick({"import", "-window", std::to_string(window), probe}) &&
                       lightShare(probe, region) > 0.01;
            },
            limit);
        fs::remove(probe);
        return lit;
    }

    // Waits until the window shows the quit sheet (`shown`) or no longer shows it.
    bool waitForSheet(::Window window, bool shown) {
        const std::string probe = (mShots / "probe.png").string();
        const bool seen = e2e::waitFor(
            [&] {
                if (!imageMagick({"import", "-window", std::to_string(window), probe})) return false;
                const double share = lightShare(probe, kSheetTop);
                return shown ? share > 0.9 : share >= 0 && share < 0.1;
            },
            std::chrono::seconds(30));
        fs::remove(probe);
        return seen;
    }

    // Saves the window as drawn as `name`.png, checks its size and that the view's title is
    // drawn in `title`, and answers the file.
    std::string capture(::Window window, const std::string& name, const Region& title) {
        const std::string path = (mShots / (name + ".png")).string();
        fs::remove(path);
        EXPECT_TRUE(imageMagick({"import", "-window", std::to_string(window), path})) << name;
        EXPECT_EQ(imageMagick({"identify", "-format", "%wx%h", path}).value_or(""), "600x400") << name;
        const double share = lightShare(path, title);
        EXPECT_GT(share, 0.02) << name << ": no text drawn in the title";
        EXPECT_LT(share, 0.6) << name << ": the title region is not text on the background";
        return path;
    }

    testing_support::TestFolder mFolder;
    std::unique_ptr<RunHome> mHome;
    fs::path mShots;
};

TEST_F(InstallerWindowEndToEndTest, AFailedRunIsRetriedWithAClickAndInstallsTheClient) {
    // Prepared but down: the manifest request finds nobody. The archive is large and slow
    // enough for the download view to be captured while it comes in.
    LocalUpgradeService::Options options;
    options.down = true;
    options.paddingMiB = 3;
    options.limitRate = "1m";
    LocalUpgradeService service(mFolder.path(), mHome->defaultsFile(), options);
    ASSERT_TRUE(service.ready()) << service.failure();
    X11Session x11;
    ASSERT_TRUE(x11.open());

    const auto downloading = [&] { return e2e::archiveDownloadHasBegun(mFolder.path()); };
    const auto logHas = [&](const std::string& line) { return mHome->log().find(line) != std::string::npos; };
    // The user's part, while the installer runs; on a failure the installer is asked to quit.
    const auto user = [&](platform::Process& installer) {
        ::Window window = 0;
        ASSERT_TRUE(
            e2e::waitFor([&] { return (window = x11.windowOf(installer.id())) != 0; }, std::chrono::seconds(30)))
            << "the installer showed no window";
        // The failure view is the first with buttons.
        ASSERT_TRUE(waitForLight(window, kCloseButton, std::chrono::seconds(60)))
            << "the failure view never showed its buttons";
        capture(window, "1-failure-download", kFailureTitle);

        ASSERT_TRUE(service.serve()) << service.failure();
        ASSERT_TRUE(x11.click(window, kTryAgainX, kTryAgainY));
        ASSERT_TRUE(e2e::waitFor(downloading, std::chrono::seconds(30))) << "the retry did not download";
        const std::string download = capture(window, "2-downloading", kDownloadTitle);
        EXPECT_LT(lightShare(download, kCloseButton), 0.01) << "the download view has no buttons";
    };
    const e2e::InstallerOutcome outcome =
        mHome->runInstaller(CORLITH_INSTALLER_EXECUTABLE, {}, {}, [&](platform::Process& installer) {
            user(installer);
            if (HasFatalFailure()) installer.signal(SIGTERM);
        });
    ASSERT_TRUE(outcome.started);
    ASSERT_TRUE(outcome.endedInTime) << "the installer did not end by itself";
    EXPECT_TRUE(outcome.exitedWith(0)) << outcome.exit.status;

    EXPECT_TRUE(fs::exists(mHome->applications() + "/Halvo.app/Contents/MacOS/Halvo"));
    EXPECT_TRUE(e2e::waitFor([&] { return fs::exists(mHome->launchRecord()); }, std::chrono::seconds(5)))
        << "the client was not launched";
    EXPECT_TRUE(logHas("Retry the installer"));
    ASSERT_TRUE(e2e::waitFor([&] { return !service.resultEvents().empty(); }, std::chrono::seconds(5)));
    const auto events = service.resultEvents();
    ASSERT_EQ(events.size(), 1u) << "one result event per process";
    EXPECT_EQ(events[0].at("fields").at("errorCode").as_string(), "0");
    EXPECT_FALSE(events[0].at("fields").at("silent").as_bool());

    // A second run finds the client up to date and says so in its window before it goes.
    const e2e::InstallerOutcome again =
        mHome->runInstaller(CORLITH_INSTALLER_EXECUTABLE, {}, {}, [&](platform::Process& installer) {
            ::Window window = 0;
            ASSERT_TRUE(
                e2e::waitFor([&] { return (window = x11.windowOf(installer.id())) != 0; }, std::chrono::seconds(30)));
            ASSERT_TRUE(waitForLight(window, kAlreadyInstalledTitle, std::chrono::seconds(30)))
                << "the already-installed view never showed";
            capture(window, "3-already-installed", kAlreadyInstalledTitle);
        });
    EXPECT_TRUE(again.endedInTime) << "the second run did not end by itself";
    EXPECT_TRUE(again.exitedWith(0)) << again.exit.status;
}

// The failure view closed with the window's close button, as a window manager asks: the run
// ends as "Close" ends it, sends its failure to the metrics service and exits with 1.
TEST_F(InstallerWindowEndToEndTest, AFailureViewClosedByTheWindowSendsItsResult) {
    LocalUpgradeService::Options wrongChecksum;
    wrongChecksum.checksum = std::string(64, '0');
    LocalUpgradeService service(mFolder.path(), mHome->defaultsFile(), wrongChecksum);
    ASSERT_TRUE(service.ready()) << service.failure();
    X11Session x11;
    ASSERT_TRUE(x11.open());
    const auto user = [&](platform::Process& installer) {
        ::Window window = 0;
        ASSERT_TRUE(
            e2e::waitFor([&] { return (window = x11.windowOf(installer.id())) != 0; }, std::chrono::seconds(30)))
            << "the installer showed no window";
        ASSERT_TRUE(waitForLight(window, kCloseButton, std::chrono::seconds(60)))
            << "the failure view never showed its buttons";
        ASSERT_TRUE(x11.close(window));
    };
    const e2e::InstallerOutcome outcome = mHome->runInstaller(
        CORLITH_INSTALLER_EXECUTABLE, {}, {},
        [&](platform::Process& installer) {
            user(installer);
            if (HasFatalFailure()) installer.signal(SIGKILL);
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(outcome.started);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(outcome.exitedWith(1)) << outcome.exit.status;
    ASSERT_TRUE(e2e::waitFor([&] { return !service.resultEvents().empty(); }, std::chrono::seconds(5)))
        << "the failure never reached the metrics service";
    const auto events = service.resultEvents();
    ASSERT_EQ(events.size(), 1u) << "one result event per process";
    EXPECT_EQ(events[0].at("fields").at("errorCode").as_string(), "1");
    EXPECT_EQ(events[0].at("fields").at("installationResult").as_string(), "Failed");
    EXPECT_FALSE(events[0].at("fields").at("silent").as_bool());
}

// A second installer with its window while a first of the same user runs (silent, held slow
// by the service): its window shows the failure and nothing else, never a download, and
// Return on its one button ends it with 110 sent and exit status 3.
TEST_F(InstallerWindowEndToEndTest, ASecondInstallerShowsOnlyItsFailure) {
    LocalUpgradeService::Options slow;
    slow.paddingMiB = 8;
    slow.limitRate = "512k";
    LocalUpgradeService service(mFolder.path(), mHome->defaultsFile(), slow);
    ASSERT_TRUE(service.ready()) << service.failure();
    X11Session x11;
    ASSERT_TRUE(x11.open());
    const auto downloading = [&] { return e2e::archiveDownloadHasBegun(mFolder.path()); };
    const e2e::InstallerOutcome first =
        mHome->runInstaller(CORLITH_INSTALLER_EXECUTABLE, {"/silent", "true"}, {}, [&](platform::Process&) {
            ASSERT_TRUE(e2e::waitFor(downloading, std::chrono::seconds(30))) << "the first run's download never began";
            RunHome second(mFolder.path());
            const e2e::InstallerOutcome outcome =
                second.runInstaller(CORLITH_INSTALLER_EXECUTABLE, {}, {}, [&](platform::Process& installer) {
                    ::Window window = 0;
                    ASSERT_TRUE(e2e::waitFor([&] { return (window = x11.windowOf(installer.id())) != 0; },
                                             std::chrono::seconds(30)))
                        << "the second installer showed no window";
                    ASSERT_TRUE(waitForLight(window, kButtonRow, std::chrono::seconds(30)))
                        << "the failure view never showed its button";
                    capture(window, "4-another-installation", kFailureTitle);
                    ASSERT_TRUE(x11.press(window, XK_Return));
                });
            EXPECT_TRUE(outcome.exitedWith(3)) << "the second installer did not end with 3: " << outcome.exit.status;
            // The second's result is the one with a window; a loaded machine may let the first,
            // silent one end and report meanwhile too.
            const auto withWindow = [&] {
                std::vector<web::json::value> found;
                for (const auto& event : service.resultEvents()) {
                    if (!event.at("fields").at("silent").as_bool()) found.push_back(event);
                }
                return found;
            };
            ASSERT_TRUE(e2e::waitFor([&] { return !withWindow().empty(); }, std::chrono::seconds(5)));
            const auto events = withWindow();
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].at("fields").at("errorCode").as_string(), "110");
        });
    EXPECT_TRUE(first.exitedWith(0)) << first.exit.status;
    EXPECT_EQ(service.accessLog().find("/packages/"), service.accessLog().rfind("/packages/")) << "one download";
    EXPECT_TRUE(fs::exists(mHome->applications() + "/Halvo.app/Contents/MacOS/Halvo"));
}

// Every signal by which a terminal or a session ends a program, while the window shows the
// download: nobody is there to answer the quit sheet, so the run stops as "Quit" stops it,
// reports the cancel, leaves nothing in TMPDIR and ends by itself with 2.
TEST_F(InstallerWindowEndToEndTest, EveryEndingSignalDuringTheDownloadEndsTheRunAsQuitDoes) {
    for (const testsupport::TerminationSignalCase& c : testsupport::terminationSignalCases()) {
        SCOPED_TRACE(c.name);
        const std::string root = mFolder.path() + "/" + c.name;
        RunHome home(root);
        LocalUpgradeService::Options slow;
        slow.paddingMiB = 4;
        slow.limitRate = "256k";
        LocalUpgradeService service(root, home.defaultsFile(), slow);
        ASSERT_TRUE(service.ready()) << service.failure();
        X11Session x11;
        ASSERT_TRUE(x11.open());
        const auto downloading = [&] { return e2e::archiveDownloadHasBegun(root); };
        const e2e::InstallerOutcome outcome = home.runInstaller(
            CORLITH_INSTALLER_EXECUTABLE, {}, {},
            [&](platform::Process& installer) {
                ASSERT_TRUE(e2e::waitFor([&] { return x11.windowOf(installer.id()) != 0; }, std::chrono::seconds(30)))
                    << "the installer showed no window";
                ASSERT_TRUE(e2e::waitFor(downloading, std::chrono::seconds(30))) << "the download never began";
                std::string unheld;
                EXPECT_TRUE(e2e::everyThreadBlocks(installer.id(), platform::ui::terminationSignals(), unheld))
                    << unheld;
                installer.signal(c.signal);
            },
            std::chrono::seconds(30));
        ASSERT_TRUE(outcome.started);
        EXPECT_TRUE(outcome.endedInTime) << "the signal put up the quit sheet instead of ending the run";
        EXPECT_TRUE(outcome.exitedWith(2)) << int(outcome.exit.kind) << " " << outcome.exit.status;
        EXPECT_FALSE(fs::exists(home.applications() + "/Halvo.app"));
        EXPECT_FALSE(downloading());
        ASSERT_TRUE(e2e::waitFor([&] { return !service.resultEvents().empty(); }, std::chrono::seconds(5)));
        const auto events = service.resultEvents();
        ASSERT_EQ(events.size(), 1u) << "one result event per process";
        // The stop and the cancelled download both report it, in either order, alike.
        EXPECT_EQ(events[0].at("fields").at("result").as_string(), "Installation Cancelled");
        EXPECT_EQ(events[0].at("fields").at("errorCode").as_string(), "0");
        EXPECT_EQ(events[0].at("fields").at("installationResult").as_string(), "NoChange");
        EXPECT_FALSE(events[0].at("fields").at("silent").as_bool());
        EXPECT_NE(home.log().find("Stopping the installer"), std::string::npos);
        const std::set<std::string> left = home.itemsLeft();
        EXPECT_TRUE(std::none_of(left.begin(), left.end(), [](const std::string& item) {
            return item.rfind("tmp/", 0) == 0 || item.rfind("opt/", 0) == 0;
        })) << "the run left something in TMPDIR or the applications folder";
    }
}

// SIGTERM with the window, as soon as the signals are held, right after the engine starts and
// while the archive is extracted, the service quick enough for the whole installation to take
// a fraction of a second: nobody answers a sheet, and a signal sent before the client is in
// place ends the run as a cancel with status 2 and nothing installed. Only at the extraction
// can a loaded machine send it after the move: the run then ends installed.
TEST_F(InstallerWindowEndToEndTest, ASignalAtTheStartEndsTheWindowedRunAsACancel) {
    struct Case {
        const char* name;
        const char* after;
    };
    const Case cases[] = {{"signals held", nullptr},
                          {"engine started", "Starting state machine with initial state"},
                          {"extraction", "Entered state: InstallingAppBundle"}};
    for (int round = 0; round < 2; ++round) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            const std::string root =
                mFolder.path() + "/early-" + std::to_string(round) + "-" + std::to_string(&c - cases);
            RunHome home(root);
            LocalUpgradeService service(root, home.defaultsFile(), LocalUpgradeService::Options{});
            ASSERT_TRUE(service.ready()) << service.failure();
            const std::string client = home.applications() + "/Halvo.app";
            bool beforeTheMove = true;
            const e2e::InstallerOutcome outcome = home.runInstaller(
                CORLITH_INSTALLER_EXECUTABLE, {}, {},
                [&](platform::Process& installer) {
                    const auto moment = [&] {
                        if (c.after) return home.log().find(c.after) != std::string::npos;
                        const std::string status = e2e::readFile("/proc/" + std::to_string(installer.id()) + "/status");
                        const size_t at = status.find("SigBlk:");
                        return at != std::string::npos &&
                               (std::stoull(status.substr(at + 7), nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
                    };
                    ASSERT_TRUE(e2e::waitFor(moment, std::chrono::seconds(30))) << "the moment never came";
                    installer.signal(SIGTERM);
                    beforeTheMove = !fs::exists(client);
                },
                std::chrono::seconds(60));
            ASSERT_TRUE(outcome.started);
            ASSERT_TRUE(e2e::waitFor([&] { return !service.resultEvents().empty(); }, std::chrono::seconds(5)));
            const auto events = service.resultEvents();
            ASSERT_EQ(events.size(), 1u) << "one result event per process";
            if (!beforeTheMove) {
                EXPECT_STREQ(c.name, "extraction") << "a signal at the start came after the move";
                EXPECT_TRUE(outcome.exitedWith(0)) << int(outcome.exit.kind) << " " << outcome.exit.status;
                EXPECT_EQ(events[0].at("fields").at("installationResult").as_string(), "Succeeded");
                continue;
            }
            EXPECT_TRUE(outcome.exitedWith(2)) << int(outcome.exit.kind) << " " << outcome.exit.status;
            EXPECT_FALSE(fs::exists(client));
            EXPECT_EQ(events[0].at("fields").at("errorCode").as_string(), "0");
            EXPECT_EQ(events[0].at("fields").at("installationResult").as_string(), "NoChange");
            EXPECT_NE(home.log().find("Stopping the installer"), std::string::npos);
        }
    }
}

// A user without a mouse during the download: the close button's sheet, Escape, and the run
// goes on (the sheet comes again on the next close, as it does only while the client is being
// fetched); then Tab to Quit and Space, and the run ends cancelled (106) by itself.
TEST_F(InstallerWindowEndToEndTest, TheQuitSheetAnswersTheKeyboard) {
    LocalUpgradeService::Options slow;
    slow.paddingMiB = 8;
    slow.limitRate = "256k";
    LocalUpgradeService service(mFolder.path(), mHome->defaultsFile(), slow);
    ASSERT_TRUE(service.ready()) << service.failure();
    X11Session x11;
    ASSERT_TRUE(x11.open());
    const auto downloading = [&] { return e2e::archiveDownloadHasBegun(mFolder.path()); };
    const auto user = [&](platform::Process& installer) {
        ::Window window = 0;
        ASSERT_TRUE(
            e2e::waitFor([&] { return (window = x11.windowOf(installer.id())) != 0; }, std::chrono::seconds(30)))
            << "the installer showed no window";
        ASSERT_TRUE(e2e::waitFor(downloading, std::chrono::seconds(30))) << "the download never began";
        ASSERT_TRUE(waitForLight(window, kDownloadTitle, std::chrono::seconds(30))) << "no download view";
        ASSERT_TRUE(waitForSheet(window, false));

        ASSERT_TRUE(x11.close(window));
        ASSERT_TRUE(waitForSheet(window, true)) << "the close button showed no sheet";
        ASSERT_TRUE(x11.press(window, XK_Escape));
        ASSERT_TRUE(waitForSheet(window, false)) << "Escape left the sheet up";

        ASSERT_TRUE(x11.close(window));
        ASSERT_TRUE(waitForSheet(window, true)) << "the run did not go on after Escape";
        ASSERT_TRUE(x11.press(window, XK_Tab));
        EXPECT_TRUE(imageMagick(
            {"import", "-window", std::to_string(window), (mShots / "5-quit-sheet-focus-on-quit.png").string()}));
        ASSERT_TRUE(x11.press(window, XK_space));
    };
    const e2e::InstallerOutcome outcome = mHome->runInstaller(
        CORLITH_INSTALLER_EXECUTABLE, {}, {},
        [&](platform::Process& installer) {
            user(installer);
            if (HasFatalFailure()) installer.signal(SIGTERM);
        },
        std::chrono::seconds(60));
    ASSERT_TRUE(outcome.started);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(outcome.endedInTime) << "Quit did not end the run";
    EXPECT_TRUE(outcome.exitedWith(2)) << outcome.exit.status;
    EXPECT_FALSE(fs::exists(mHome->applications() + "/Halvo.app"));
    ASSERT_TRUE(e2e::waitFor([&] { return !service.resultEvents().empty(); }, std::chrono::seconds(5)));
    const auto events = service.resultEvents();
    ASSERT_EQ(events.size(), 1u) << "one result event per process";
    EXPECT_EQ(events[0].at("fields").at("result").as_string(), "Installation Cancelled");
    EXPECT_EQ(events[0].at("fields").at("installationResult").as_string(), "NoChange");
    EXPECT_FALSE(events[0].at("fields").at("silent").as_bool());
    EXPECT_NE(mHome->log().find("Stopping the installer"), std::string::npos);
}

}  // namespace
