/*
 * Runs Workspace against real bundles in a temporary home and against real processes. The fixture
 * points the applications folders into that home, confines process searches to it and at the end
 * kills the clients still running. Tests lay out bundles, then compare the paths found, the error
 * codes and the files that started clients wrote about themselves. Many change owners and mode
 * bits to show which placements are refused, which takes root's rights, and two exchange files by
 * rename while clients are being started. Others make folder reads fail, to tell an unreadable
 * folder from an empty one.
 */
#include "platform/system/Workspace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/system/Placement.h"
#include "tests/platform/system/support/ExchangeRacer.h"
#include "tests/platform/system/support/FolderReadFailure.h"
#include "tests/platform/system/support/TestEnvironment.h"
#include "tests/support/AppBundleFixture.h"
#include "tests/support/DesktopHandlerHome.h"
#include "tests/support/SignalStartProbe.h"

namespace fs = std::filesystem;
using platform::Workspace;
using testsupport::AppBundleContents;
using testsupport::AppBundleFixture;
using testsupport::ClientBehaviour;

namespace {

// Changes the links themselves and not what they lead to, the top folder last. A failed ASSERT
// returns from this function only, so a caller that must not go on has to wrap the call in
// ASSERT_NO_FATAL_FAILURE.
void chownTree(const std::string& path, uid_t user, gid_t group) {
    for (const auto& entry : fs::recursive_directory_iterator(path)) {
        ASSERT_EQ(lchown(entry.path().c_str(), user, group), 0);
    }
    ASSERT_EQ(lchown(path.c_str(), user, group), 0);
}

// The searches' answers; a search that fails fails the test.
std::optional<std::string> firstFound(const Workspace& workspace, const std::string& identifier) {
    std::optional<std::string> found;
    const std::error_code error = workspace.applicationForBundleIdentifier(identifier, found);
    EXPECT_FALSE(error) << error.message();
    return found;
}

std::vector<std::string> allFound(const Workspace& workspace, const std::string& identifier) {
    std::vector<std::string> found;
    const std::error_code error = workspace.applicationsForBundleIdentifier(identifier, found);
    EXPECT_FALSE(error) << error.message();
    return found;
}

std::optional<std::string> schemeHandler(const Workspace& workspace, const std::string& scheme) {
    std::optional<std::string> found;
    const std::error_code error = workspace.applicationForURLScheme(scheme, found);
    EXPECT_FALSE(error) << error.message();
    return found;
}

// An empty list from here means that the processes were read and none matched, since a failed read
// is reported as an error first.
std::vector<platform::RunningApplication> runningFrom(const Workspace& workspace, const std::string& identifier) {
    std::vector<platform::RunningApplication> running;
    const std::error_code error = workspace.runningApplications(identifier, running);
    EXPECT_FALSE(error) << error.message();
    return running;
}

// Gives each test a home and applications folders of its own. The bundles made through
// clientBundle share one identifier, so copies in different folders compete in the same search,
// and TearDown can find whatever still runs by that identifier.
class WorkspaceTest : public ::testing::Test {
protected:
    void SetUp() override {
        mConfinement.confineTo(mHome.folder().path());
        // Without this the system folder would be /opt, and applications installed on the machine
        // could turn up in the searches.
        mHome.environment().set("CORLITH_SYSTEM_APPLICATIONS_DIR", systemFolder());
        fs::create_directories(systemFolder());
    }
    // Nothing waits for the programs started, and one kind of client ignores a request to end, so
    // whatever is left is killed here while the home still exists.
    void TearDown() override { testsupport::killApplications(mIdentifier); }

    std::string systemFolder() const { return mHome.folder() / "system"; }
    std::string userFolder() const { return mHome.home() + "/Applications"; }
    // The place where the freedesktop.org trash keeps deleted items, below the default data
    // folder.
    std::string trashFolder() const { return mHome.home() + "/.local/share/Trash/files"; }
    std::string extraFolder() const { return mHome.folder() / "upgrades"; }

    // Works on its own copy of the list. One entry is left if the started process was found and
    // none if it was not, whatever children of it were listed beside it.
    static std::vector<platform::RunningApplication> onlyStarted(std::vector<platform::RunningApplication> running,
                                                                 int processId) {
        running.erase(std::remove_if(running.begin(), running.end(),
                                     [&](const auto& found) { return found.processId != processId; }),
                      running.end());
        return running;
    }

    // Tests change single fields of the result, such as the URL schemes or the executable's name,
    // before a fixture writes the bundle to disk.
    AppBundleContents clientBundle(ClientBehaviour behaviour = ClientBehaviour::Exit) const {
        AppBundleContents made;
        made.identifier = mIdentifier;
        made.behaviour = behaviour;
        return made;
    }

    // Declared before the home and therefore destroyed after it, so process searches stay confined
    // until the home is gone.
    testsupport::RunningApplicationsConfinement mConfinement;
    testing_support::TestHome mHome;
    // An identifier of its own besides, so the confinement itself is put to the test.
    const std::string mIdentifier = "test.workspace." + std::to_string(getpid());
};

TEST_F(WorkspaceTest, StandardFoldersComeFromTheEnvironment) {
    struct Case {
        const char* name;
        std::function<void(testing_support::ScopedEnvironment&)> set;
        std::string expected;
    };
    // An absolute override is used without its trailing slash. A relative one counts as none, so
    // it gives /opt just as the unset variable does.
    const std::vector<Case> cases = {
        {"absolute override", [](auto& env) { env.set("CORLITH_SYSTEM_APPLICATIONS_DIR", "/srv/apps/"); }, "/srv/apps"},
        {"relative override", [](auto& env) { env.set("CORLITH_SYSTEM_APPLICATIONS_DIR", "apps"); }, "/opt"},
        {"no override", [](auto& env) { env.unset("CORLITH_SYSTEM_APPLICATIONS_DIR"); }, "/opt"},
    };
    for (const auto& c : cases) {
        // Made anew for each case, so a setting ends with its round and the fixture's own value is
        // back for the checks after the loop.
        testing_support::ScopedEnvironment environment;
        c.set(environment);
        EXPECT_EQ(Workspace::systemApplicationsFolder(), c.expected) << c.name;
    }
    EXPECT_EQ(Workspace::userApplicationsFolder(), userFolder());
    EXPECT_EQ(Workspace::trashFolder(), trashFolder());

    // Of the three folders given, one is left: the user folder is already in the list, its
    // trailing slash notwithstanding, and the empty name is dropped. The trash stays last, behind
    // the extra folder.
    Workspace workspace({extraFolder(), userFolder() + "/", ""});
    EXPECT_EQ(workspace.applicationFolders(),
              (std::vector<std::string>{systemFolder(), userFolder(), extraFolder(), trashFolder()}));
}

TEST_F(WorkspaceTest, FindsEveryCopyInSearchOrderAndTheFirstWins) {
    // The copies are made in the reverse of the search order, so an answer sorted by age could not
    // pass for the right one.
    AppBundleFixture trashed(trashFolder() + "/Halvo.app", clientBundle());
    AppBundleFixture staged(extraFolder() + "/x86_64/2.0/Halvo.app", clientBundle());
    AppBundleFixture user(userFolder() + "/Halvo.app", clientBundle());
    AppBundleFixture system(systemFolder() + "/vendor/Halvo.app", clientBundle());
    AppBundleContents other = clientBundle();
    // The wanted identifier is the beginning of this one, so a search that compared only the
    // beginning would find Another.app too.
    other.identifier = mIdentifier + ".other";
    AppBundleFixture unrelated(systemFolder() + "/Another.app", other);

    Workspace workspace({extraFolder()});
    EXPECT_EQ(allFound(workspace, mIdentifier),
              (std::vector<std::string>{system.path(), user.path(), staged.path(), trashed.path()}));
    EXPECT_EQ(firstFound(workspace, mIdentifier), system.path());

    // With the three better places emptied, the copy in the trash is the answer: an identifier
    // search uses the trash as its last resort.
    fs::remove_all(system.path());
    fs::remove_all(user.path());
    fs::remove_all(staged.path());
    EXPECT_EQ(firstFound(workspace, mIdentifier), trashed.path());
    // An unknown and an empty identifier give no application and no error; firstFound would fail
    // the test on an error.
    EXPECT_FALSE(firstFound(workspace, "no.such.identifier"));
    EXPECT_FALSE(firstFound(workspace, ""));
}

TEST_F(WorkspaceTest, WhereABundleIsFound) {
    struct Case {
        const char* name;
        // Lays out the system folder; the bundle looked for is `wanted` below it.
        std::function<void(const std::string& root, const AppBundleContents&)> layout;
        bool found;
    };
    // The returned function outlives this call, so it holds the relative path by value. The
    // fixture inside is a temporary, but the bundle it writes stays on disk for the search that
    // follows.
    auto bundleAt = [](const std::string& relative) {
        return [relative](const std::string& root, const AppBundleContents& s) {
            AppBundleFixture(root + "/" + relative, s);
        };
    };
    // Levels are counted with the bundle itself: in a/b/c/Halvo.app the bundle is the fourth item
    // on the way down and is found, while one more folder, d, puts it on the fifth and out of
    // reach.
    const std::vector<Case> cases = {
        {"four levels down", bundleAt("a/b/c/Halvo.app"), true},
        {"five levels down", bundleAt("a/b/c/d/Halvo.app"), false},
        {"inside another bundle", bundleAt("Outer.app/Contents/Halvo.app"), false},
        {"in a hidden folder", bundleAt(".hidden/Halvo.app"), false},
        {"without the .app name", bundleAt("Halvo"), false},
        {"without an information list",
         [](const std::string& root, const AppBundleContents&) {
             fs::create_directories(root + "/Halvo.app/Contents");
         },
         false},
        {"information list is a named pipe",
         [](const std::string& root, const AppBundleContents&) {
             fs::create_directories(root + "/Halvo.app/Contents");
             // Opening a named pipe for reading normally waits for a writer, and none comes here.
             // A search that did so would hang instead of passing the bundle over.
             testing_support::makeFifo(root + "/Halvo.app/Contents/Info.plist");
         },
         false},
        {"behind a linked folder",
         [](const std::string& root, const AppBundleContents& s) {
             // The bundle lies beside the system folder and not in it, so the link made next is
             // the only way to it from there.
             AppBundleFixture(root + "/../elsewhere/Halvo.app", s);
             fs::create_directory_symlink(root + "/../elsewhere", root + "/linked");
         },
         false},
        {"beside a link that loops",
         [](const std::string& root, const AppBundleContents& s) {
             // The link leads back to its own folder. A search that followed it would go round,
             // while one that gave up on it would miss the bundle in z.
             fs::create_directory_symlink(".", root + "/loop");
             AppBundleFixture(root + "/z/Halvo.app", s);
         },
         true},
    };
    for (const auto& c : cases) {
        // Both places are emptied before each case, as a bundle left from the previous round
        // carries the same identifier and would be found.
        fs::remove_all(systemFolder());
        fs::remove_all(mHome.folder() / "elsewhere");
        fs::create_directories(systemFolder());
        c.layout(systemFolder(), clientBundle());
        EXPECT_EQ(firstFound(Workspace(), mIdentifier).has_value(), c.found) << c.name;
    }
}

// Programs placed by another user, or where another user could change them, are never found,
// by identifier or by scheme: every search passes them over.
TEST_F(WorkspaceTest, PlantedBundlesAreNeverFound) {
    struct Case {
        const char* name;
        // Lays out the system folder; the bundle looked for is below it.
        std::function<void(const std::string& root, const AppBundleContents&)> layout;
        bool found;
    };
    // Stands apart from chownTree only in being local to this test; the cases that use it hold it
    // by reference and run before the test ends.
    auto chownAll = [](const std::string& path, uid_t user, gid_t group) {
        for (const auto& entry : fs::recursive_directory_iterator(path)) {
            ASSERT_EQ(lchown(entry.path().c_str(), user, group), 0);
        }
        ASSERT_EQ(lchown(path.c_str(), user, group), 0);
    };
    const std::vector<Case> cases = {
        {"the user's own bundle",
         [](const std::string& root, const AppBundleContents& s) { AppBundleFixture(root + "/Halvo.app", s); }, true},
        {"a link of the user's (or root's) to a bundle of the user's",
         [this](const std::string& root, const AppBundleContents& s) {
             AppBundleFixture(mHome.folder() / "elsewhere/Halvo.app", s);
             // The link bears the .app name and leads straight to a bundle, and such a link is
             // followed. A link to a plain folder that holds a bundle is not, as the test before
             // this one shows.
             fs::create_directory_symlink(mHome.folder() / "elsewhere/Halvo.app", root + "/Halvo.app");
         },
         true},
        {"a link of another user to a bundle of the user's",
         [this](const std::string& root, const AppBundleContents& s) {
             AppBundleFixture(mHome.folder() / "elsewhere/Halvo.app", s);
             fs::create_directory_symlink(mHome.folder() / "elsewhere/Halvo.app", root + "/Halvo.app");
             // Only the link changes hands here. Its target still belongs to the user, so the
             // refusal comes from the link's owner.
             ASSERT_EQ(lchown((root + "/Halvo.app").c_str(), 65534, 65534), 0);
         },
         false},
        {"a link to a bundle another user may change",
         [this](const std::string& root, const AppBundleContents& s) {
             AppBundleFixture(mHome.folder() / "elsewhere/Halvo.app", s);
             // The bundle's own folder keeps its mode. Opening Contents is enough, since anyone
             // could then exchange the items in it.
             fs::permissions(mHome.folder() / "elsewhere/Halvo.app/Contents", fs::perms(0777));
             fs::create_directory_symlink(mHome.folder() / "elsewhere/Halvo.app", root + "/Halvo.app");
         },
         false},
        {"a bundle of another user",
         [&](const std::string& root, const AppBundleContents& s) {
             AppBundleFixture(root + "/Halvo.app", s);
             chownAll(root + "/Halvo.app", 65534, 65534);
         },
         false},
        {"a bundle in a world-writable folder",
         [](const std::string& root, const AppBundleContents& s) {
             AppBundleFixture(root + "/shared/Halvo.app", s);
             // Nothing in the bundle is open, but whoever may write to the folder around it can
             // rename the bundle away and put another in its place.
             fs::permissions(root + "/shared", fs::perms(0777));
         },
         false},
        {"a bundle in a folder of another user",
         [&](const std::string& root, const AppBundleContents& s) {
             AppBundleFixture(root + "/theirs/Halvo.app", s);
             // Not recursive: the bundle inside stays the user's, and the owner of the folder
             // above it is reason enough to refuse.
             ASSERT_EQ(lchown((root + "/theirs").c_str(), 65534, 65534), 0);
         },
         false},
        {"a bundle whose executables another user may change",
         [](const std::string& root, const AppBundleContents& s) {
             AppBundleFixture(root + "/Halvo.app", s);
             fs::permissions(root + "/Halvo.app/Contents/MacOS", fs::perms(0777));
         },
         false},
        {"a world-writable applications folder",
         [](const std::string& root, const AppBundleContents& s) {
             AppBundleFixture(root + "/Halvo.app", s);
             fs::permissions(root, fs::perms(0777));
         },
         false},
        // Others may add items of their own, but never remove or replace the user's.
        {"a world-writable applications folder with the sticky bit",
         [](const std::string& root, const AppBundleContents& s) {
             AppBundleFixture(root + "/Halvo.app", s);
             fs::permissions(root, fs::perms(01777));
         },
         true},
        {"an applications folder a shared group may change",
         [](const std::string& root, const AppBundleContents& s) {
             AppBundleFixture(root + "/Halvo.app", s);
             // The owner is still root. In 02775 the middle 7 gives group 50 the right to write,
             // and that right alone makes the folder unfit, although others may only read it.
             ASSERT_EQ(chown(root.c_str(), 0, 50), 0);
             fs::permissions(root, fs::perms(02775));
         },
         false},
    };
    for (const auto& c : cases) {
        // The system folder is made anew each round, because some cases change the mode or group
        // of that very folder and would spoil the next one.
        fs::remove_all(systemFolder());
        fs::remove_all(mHome.folder() / "elsewhere");
        fs::create_directories(systemFolder());
        AppBundleContents contents = clientBundle();
        // The scheme lets one layout be asked for in all three ways below. They have to agree, or
        // a bundle refused by identifier could still be opened through a URL.
        contents.urlSchemes = {"halvo"};
        c.layout(systemFolder(), contents);
        Workspace workspace;
        EXPECT_EQ(firstFound(workspace, mIdentifier).has_value(), c.found) << c.name;
        EXPECT_EQ(allFound(workspace, mIdentifier).size(), c.found ? 1u : 0u) << c.name;
        EXPECT_EQ(schemeHandler(workspace, "halvo").has_value(), c.found) << c.name;
    }
}

TEST_F(WorkspaceTest, FindsTheApplicationForAURLSchemeOutsideTheTrash) {
    AppBundleContents handler = clientBundle();
    // Written with a capital here and asked for below in lower and in upper case, so case must not
    // matter on either side. It is also the second scheme of the list, so the first is not the
    // only one looked at.
    handler.urlSchemes = {"other", "Halvo"};
    AppBundleFixture trashed(trashFolder() + "/Trashed.app", [&] {
        AppBundleContents s = clientBundle();
        s.urlSchemes = {"trashonly"};
        return s;
    }());
    // Lies in the folder searched first but is not the handler, so the search has to go on past a
    // bundle that does not claim the scheme.
    AppBundleFixture plain(systemFolder() + "/Plain.app", clientBundle());
    AppBundleFixture installed(userFolder() + "/Halvo.app", handler);

    Workspace workspace;
    EXPECT_EQ(schemeHandler(workspace, "halvo"), installed.path());
    EXPECT_EQ(schemeHandler(workspace, "HALVO"), installed.path());
    EXPECT_FALSE(schemeHandler(workspace, "trashonly"));
    // The beginning of a declared scheme is no match, and neither is an empty one.
    EXPECT_FALSE(schemeHandler(workspace, "halv"));
    EXPECT_FALSE(schemeHandler(workspace, ""));
}

TEST_F(WorkspaceTest, StartsTheProgramWithItsArgumentsVerbatimAndDetached) {
    AppBundleContents s = clientBundle();
    // The script leaves seven lines of facts in this order: its process id, its session id (field
    // 6 of the stat file), the targets of its three standard streams, whether descriptor 57 is
    // open, and the mask of ignored signals. The indices checked below rely on that order.
    s.extraScript =
        "echo $$ >> \"$FACTS\"\n"
        "awk '{ print $6 }' /proc/$$/stat >> \"$FACTS\"\n"
        // Read before any redirection of the shell's own streams.
        "in=$(readlink /proc/$$/fd/0); out=$(readlink /proc/$$/fd/1); err=$(readlink /proc/$$/fd/2)\n"
        "printf '%s\\n' \"$in\" \"$out\" \"$err\" >> \"$FACTS\"\n"
        "if [ -e /proc/$$/fd/57 ]; then echo inherited; else echo closed; fi >> \"$FACTS\"\n"
        "awk '/^SigIgn:/ { print $2 }' /proc/$$/status >> \"$FACTS\"\n";
    AppBundleFixture app(userFolder() + "/Halvo.app", s);

    // A descriptor the program must not get, and an ignored signal it must not inherit.
    const int open = ::open("/dev/zero", O_RDONLY);
    // A fixed number lets the script ask for it by name. The copy made by dup2 is not marked
    // close-on-exec, so it would reach the program unless the start closes it.
    ASSERT_EQ(dup2(open, 57), 57);
    ::close(open);
    struct sigaction previous {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    // An ignored signal stays ignored across exec, unlike one with a handler, so the start has to
    // set it back for the program.
    sigaction(SIGPIPE, &ignore, &previous);

    // Each argument would come out changed if a shell read it on the way: the words would split,
    // the quotes vanish, the commands run, the empty one drop out and the star turn into file
    // names.
    const std::vector<std::string> arguments = {
        "halvo://meet?cr=1&jt=abc", "two words; $(touch injected) `id` \"q\" 'q' | >x", "line\nbreak", "", "*"};
    int processId = 0;
    const std::error_code error = Workspace().openApplication(app.path() + "/", arguments, processId);
    // The signal and the descriptor are put back before the first ASSERT, which may leave the test
    // early.
    sigaction(SIGPIPE, &previous, nullptr);
    ::close(57);

    ASSERT_FALSE(error) << error.message();
    EXPECT_GT(processId, 0);
    EXPECT_EQ(app.waitForArguments(), arguments);

    const auto facts = app.facts();
    ASSERT_EQ(facts.size(), 7u);
    // The id handed back is that of the program itself and not of some process in between that
    // started it.
    EXPECT_EQ(facts[0], std::to_string(processId));
    EXPECT_EQ(facts[1], facts[0]) << "leads a session of its own";
    EXPECT_EQ(facts[2], "/dev/null");
    EXPECT_EQ(facts[3], "/dev/null");
    EXPECT_EQ(facts[4], "/dev/null");
    EXPECT_EQ(facts[5], "closed");
    // The mask is hexadecimal, with signal n at bit n - 1. SIGPIPE is 13 on Linux, so its bit is
    // 12, which is 0x1000.
    const unsigned long long ignored = std::stoull(facts[6], nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);
    EXPECT_FALSE(fs::exists(mHome.folder() / "injected"));
    EXPECT_FALSE(fs::exists(userFolder() + "/injected"));

    // Nobody waits for the program, yet it does not stay behind as a zombie once it ends.
    const std::string processFolder = "/proc/" + std::to_string(processId);
    // An ended process keeps its folder in /proc until someone collects its exit status, so the
    // folder going away shows that this was done.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (fs::exists(processFolder) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(fs::exists(processFolder));
}

TEST_F(WorkspaceTest, ReportsWhyAProgramCouldNotStart) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string& root, AppBundleContents)> make;
        int error;
    };
    const std::vector<Case> cases = {
        {"no bundle", [](const std::string& root, AppBundleContents) { return root + "/Missing.app"; }, ENOENT},
        {"no executable named",
         [](const std::string& root, AppBundleContents s) {
             s.executableName.clear();
             return AppBundleFixture(root + "/Unnamed.app", s).path();
         },
         ENOENT},
        {"executable outside the bundle",
         [](const std::string& root, AppBundleContents s) {
             // Read from Contents/MacOS, the three steps up leave MacOS, Contents and Escape.app,
             // so the name leads to an item beside the bundle.
             s.executableName = "../../../Escape";
             return AppBundleFixture(root + "/Escape.app", s).path();
         },
         EINVAL},
        {"named executable missing",
         [](const std::string& root, AppBundleContents s) {
             AppBundleFixture app(root + "/Gone.app", s);
             fs::remove(app.path() + "/Contents/MacOS/client");
             return app.path();
         },
         ENOENT},
        {"executable not executable",
         [](const std::string& root, AppBundleContents s) {
             s.executable = false;
             return AppBundleFixture(root + "/Locked.app", s).path();
         },
         EACCES},
        {"bundle of another user",
         [](const std::string& root, AppBundleContents s) {
             const std::string bundle = AppBundleFixture(root + "/Theirs.app", s).path();
             chownTree(bundle, 65534, 65534);
             return bundle;
         },
         EPERM},
        {"bundle in a folder a shared group may change",
         [](const std::string& root, AppBundleContents s) {
             const std::string bundle = AppBundleFixture(root + "/shared/Shared.app", s).path();
             // EXPECT and not ASSERT, as ASSERT returns without a value and so does not compile in
             // a function that returns a string.
             EXPECT_EQ(chown((root + "/shared").c_str(), 0, 50), 0);
             fs::permissions(root + "/shared", fs::perms(02775));
             return bundle;
         },
         EPERM},
        {"executable another user may change",
         [](const std::string& root, AppBundleContents s) {
             const std::string bundle = AppBundleFixture(root + "/Open.app", s).path();
             // The folders around it are in order here; the mode of the program file itself is
             // what is refused.
             fs::permissions(bundle + "/Contents/MacOS/client", fs::perms(0777));
             return bundle;
         },
         EPERM},
        {"script whose interpreter another user may change",
         [](const std::string& root, AppBundleContents s) {
             const std::string bundle = AppBundleFixture(root + "/Interpreted.app", s).path();
             // The client script keeps its mode. Its first line names this sh, and whoever may
             // write to that file decides what the script does.
             fs::permissions(bundle + "/Contents/MacOS/sh", fs::perms(0777));
             return bundle;
         },
         EPERM},
        {"executable is a link",
         [](const std::string& root, AppBundleContents s) {
             const std::string bundle = AppBundleFixture(root + "/Linked.app", s).path();
             // The real program stays in the same folder under another name, and the link to it is
             // still refused. ELOOP is what open answers for a link when told not to follow one.
             fs::rename(bundle + "/Contents/MacOS/client", bundle + "/Contents/MacOS/real");
             fs::create_symlink("real", bundle + "/Contents/MacOS/client");
             return bundle;
         },
         ELOOP},
    };
    for (const auto& c : cases) {
        // Starts at -1 so that the last check shows the id is left alone when a start fails.
        int processId = -1;
        const std::error_code error =
            Workspace().openApplication(c.make(systemFolder(), clientBundle()), {"halvo://"}, processId);
        EXPECT_EQ(error, std::error_code(c.error, std::system_category())) << c.name;
        EXPECT_EQ(error.message(), std::strerror(c.error)) << c.name;
        EXPECT_EQ(processId, -1) << c.name;
    }
}

// Keeps the calling thread from reading what its mode bits refuse, root or not (root's
// override of them is taken out of the thread's effective set), while it lives.
class NoReadOverride {
public:
    // Reads the thread's sets, then clears the two capabilities in a copy. Version 3 of the call
    // spreads the capabilities over two 32-bit words: number 2, CAP_DAC_READ_SEARCH, is word 2 /
    // 32 = 0 and bit 2. Only the effective set is lowered; the permitted one stays, and without it
    // the destructor could not raise them again.
    NoReadOverride() {
        mHeader = {_LINUX_CAPABILITY_VERSION_3, 0};
        mOk = syscall(SYS_capget, &mHeader, mSaved) == 0;
        __user_cap_data_struct lowered[2] = {mSaved[0], mSaved[1]};
        for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
            lowered[capability / 32].effective &= ~(1u << (capability % 32));
        }
        // Skipped when the sets could not be read, since lowered would then hold zeros rather than
        // the thread's own sets.
        mOk = mOk && syscall(SYS_capset, &mHeader, lowered) == 0;
    }
    ~NoReadOverride() {
        mHeader = {_LINUX_CAPABILITY_VERSION_3, 0};
        syscall(SYS_capset, &mHeader, mSaved);
    }
    // A copy would put the rights back when it died, while the first object still promises that
    // they are gone.
    NoReadOverride(const NoReadOverride&) = delete;
    NoReadOverride& operator=(const NoReadOverride&) = delete;
    // To be checked before relying on the object: when false, the thread may still read
    // everything.
    bool ok() const { return mOk; }

private:
    __user_cap_header_struct mHeader{};
    __user_cap_data_struct mSaved[2]{};
    bool mOk = false;
};

// A script starts only through an interpreter that was judged: not when the installer cannot
// read which interpreter it names (the kernel would start that one all the same).
TEST_F(WorkspaceTest, AScriptWhoseInterpreterCannotBeJudgedIsNotStarted) {
    // An interpreter another user may change: refused whenever it can be seen.
    const std::string theirs = mHome.folder().makeFolder("open-to-all");
    fs::permissions(theirs, fs::perms(0777));
    fs::copy_file(fs::canonical("/bin/bash"), theirs + "/their-sh");
    // Replaces the text up to the first line break and keeps the rest. The file is written in
    // place, so its owner and mode stay as the fixture made them.
    const auto withFirstLine = [](const std::string& script, const std::string& line) {
        std::string text = testing_support::fileContent(script);
        text.replace(0, text.find('\n'), line);
        std::ofstream(script, std::ios::trunc) << text;
    };
    struct Case {
        const char* name;
        std::function<void(const std::string& bundle)> make;
        int error;
    };
    const std::vector<Case> cases = {
        {"a script the installer cannot read",
         [&](const std::string& bundle) {
             withFirstLine(bundle + "/Contents/MacOS/client", "#!" + theirs + "/their-sh");
             // Leaves the right to execute but takes away the right to read, from the owner too.
             // The kernel could still run the script, but its first line cannot be read, and the
             // start answers EACCES.
             fs::permissions(bundle + "/Contents/MacOS/client", fs::perms(0311));
         },
         EACCES},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bundle =
            AppBundleFixture(systemFolder() + "/Script" + std::to_string(++round) + ".app", clientBundle()).path();
        c.make(bundle);
        int processId = -1;
        std::error_code error;
        {
            // Lives for the start only: the bundle was prepared with full rights, and the checks
            // come after the rights are back.
            NoReadOverride asAnyUser;
            ASSERT_TRUE(asAnyUser.ok());
            error = Workspace().openApplication(bundle, {"halvo://"}, processId);
        }
        EXPECT_EQ(error, std::error_code(c.error, std::system_category()));
        EXPECT_EQ(processId, -1);
    }
}

// Run as root with another user's folder first on PATH: a script client whose interpreter
// starts a program by name (env, also under another name, nice, setsid, nohup), or that calls
// one itself, never runs one of theirs, as every program started gets a PATH of judged
// folders only. The argument of the first line is judged as the interpreter is: a file of
// theirs, or one they could still make, is refused; an option is not.
TEST_F(WorkspaceTest, NothingTheClientStartsIsAnotherUsersProgram) {
    if (geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root (the CI runs as root)";
    using testing_support::ExchangeRacer;
    const std::string theirs = mHome.folder().makeFolder("neighbour-bin");
    const std::string theirsRan = mHome.folder() / "neighbour-ran";
    // The first two share their names with shells that the scripts below ask for. The third is
    // called by name by the last client, and the fourth is given as a first line's argument.
    for (const std::string name : {"sh", "bash", "mark-program", "her-script"}) {
        // Run from any of these, the program leaves the same mark, so one check at the end covers
        // every case of the test.
        const std::string program =
            mHome.folder().write("neighbour-bin/" + name, "#!/bin/sh\n: > '" + theirsRan + "'\n");
        ASSERT_EQ(chmod(program.c_str(), 0755), 0);
        ASSERT_EQ(lchown(program.c_str(), ExchangeRacer::kUser, ExchangeRacer::kGroup), 0);
    }
    ASSERT_EQ(lchown(theirs.c_str(), ExchangeRacer::kUser, ExchangeRacer::kGroup), 0);
    const char* callers = std::getenv("PATH");
    // Their folder comes first, so a plain lookup of sh along this PATH would find theirs before
    // the system's.
    mHome.environment().set("PATH", theirs + ":" + (callers ? callers : "/usr/bin:/bin"));
    const auto withFirstLine = [](const std::string& script, const std::string& line) {
        std::string text = testing_support::fileContent(script);
        text.replace(0, text.find('\n'), line);
        std::ofstream(script, std::ios::trunc) << text;
    };

    struct Case {
        const char* name;
        std::function<std::string(const std::string& bundle)> firstLine;
        int error;
    };
    // The cases with error 0 must start and reach the right sh. The file called later does not
    // exist, yet the owner of its folder could make it at any time, so the name is refused as
    // well; the blanks around it are not part of the argument.
    const std::vector<Case> cases = {
        {"env", [](const std::string&) { return "#!/usr/bin/env sh"; }, 0},
        {"env under another name",
         [](const std::string& bundle) {
             // The link gives env another name, so a rule that knew env by its name would miss it.
             fs::create_symlink(fs::canonical("/usr/bin/env"), bundle + "/Contents/MacOS/launcher");
             return "#!" + bundle + "/Contents/MacOS/launcher sh";
         },
         0},
        {"nice", [](const std::string&) { return "#!/usr/bin/nice sh"; }, 0},
        {"setsid", [](const std::string&) { return "#!/usr/bin/setsid sh"; }, 0},
        {"nohup", [](const std::string&) { return "#!/usr/bin/nohup sh"; }, 0},
        {"an option as the argument", [](const std::string&) { return "#!/bin/sh -e"; }, 0},
        {"a file of theirs as the argument", [&](const std::string&) { return "#!/bin/sh " + theirs + "/her-script"; },
         EPERM},
        {"a file they could still make as the argument",
         [&](const std::string&) { return "#!/bin/sh  " + theirs + "/later  "; }, EPERM},
        // A line of 257 bytes: the kernel keeps the argument's first 245, which name her file
        // in a folder everyone may add to; one byte more names root's file beside it.
        {"an argument the kernel cuts short to a file of theirs",
         [&](const std::string&) {
             const std::string sticky = mHome.folder().makeFolder("sticky");
             EXPECT_EQ(chmod(sticky.c_str(), 01777), 0);
             // Fills the path up to 245 bytes in all: with a folder path of 30 bytes, 30 + 1 + 214
             // letters. That is the length the kernel keeps, so the cut argument names exactly
             // this file.
             const std::string hers = sticky + "/" + std::string(245 - sticky.size() - 1, 'n');
             // One byte longer than hers and owned by root: a judgement that cut the line one byte
             // too late would look at this file and let the script through.
             const std::string roots = hers + "r";
             std::ofstream(hers) << "#!/bin/sh\n: > '" << theirsRan << "'\n";
             EXPECT_EQ(lchown(hers.c_str(), ExchangeRacer::kUser, ExchangeRacer::kGroup), 0);
             std::ofstream(roots) << "\n";
             // The first line's opening takes 10 bytes, the path of root's file 246 and the z one
             // more, which gives the 257 checked next. The z makes the full argument a third name,
             // that of no file.
             const std::string line = "#!/bin/sh " + roots + "z";
             EXPECT_EQ(line.size(), 257u);
             return line;
         },
         EPERM},
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AppBundleFixture app(systemFolder() + "/Path" + std::to_string(++round) + ".app", clientBundle());
        withFirstLine(app.path() + "/Contents/MacOS/client", c.firstLine(app.path()));
        int processId = -1;
        const std::error_code error = Workspace().openApplication(app.path(), {"halvo://"}, processId);
        EXPECT_EQ(error, std::error_code(c.error, std::system_category())) << error.message();
        // A refused client writes no arguments to wait for; for those cases the mark looked for at
        // the end tells whether anything ran.
        if (!c.error) {
            EXPECT_EQ(app.waitForArguments(), std::vector<std::string>{"halvo://"});
        }
    }

    // A client that calls a program by name meets only folders that pass.
    AppBundleContents calling = clientBundle();
    // Writes each folder of the PATH it was given as a line of its own, then calls a program that
    // this test has put in the other user's folder only.
    calling.extraScript = "printf '%s\\n' \"$PATH\" | tr : '\\n' >> \"$FACTS\"\nmark-program\n";
    AppBundleFixture app(systemFolder() + "/Calling.app", calling);
    int processId = -1;
    ASSERT_FALSE(Workspace().openApplication(app.path(), {"halvo://"}, processId));
    EXPECT_EQ(app.waitForArguments(), std::vector<std::string>{"halvo://"});
    const std::vector<std::string> folders = app.facts();
    EXPECT_FALSE(folders.empty());
    for (const std::string& folder : folders) {
        // The folders are put to the same judgement as programs are, so the test does not depend
        // on which ones the system has.
        EXPECT_TRUE(platform::isPlacedByUserOrRoot(folder, platform::PlacementRole::Item)) << folder;
    }
    EXPECT_FALSE(fs::exists(theirsRan)) << "a program of the other user's ran as root";
}

// Another user who may write to the folder exchanges the client for a bundle of theirs while
// it is being started, round after round: their program is never run, as the folder is one
// that is refused. Once only root may change the folder, the client in it starts. The client
// is a program, not a script, so what starts it is the descriptor of the judged file.
TEST_F(WorkspaceTest, AnotherUsersExchangeDuringTheStartNeverRunsTheirProgram) {
    using testing_support::ExchangeRacer;
    const std::string shared = systemFolder() + "/shared";
    AppBundleFixture client(shared + "/Halvo.app", clientBundle());
    // Turns the client from a script into a program, a copy of the shell, so the arguments below
    // are read by that shell itself: -c and a command that leaves a file.
    fs::copy_file(client.path() + "/Contents/MacOS/sh", client.path() + "/Contents/MacOS/client",
                  fs::copy_options::overwrite_existing);
    const std::string ran = mHome.folder() / "client-ran";
    const std::vector<std::string> arguments = {"-c", ": > '" + ran + "'"};
    AppBundleFixture planted(shared + "/Planted.app", clientBundle());
    // Stops the test if the owner could not be changed; otherwise the planted bundle would be the
    // user's own and the race would show nothing.
    ASSERT_NO_FATAL_FAILURE(chownTree(planted.path(), ExchangeRacer::kUser, ExchangeRacer::kGroup));
    testing_support::openToEveryone(shared);
    ASSERT_EQ(chown(shared.c_str(), 0, ExchangeRacer::kGroup), 0);
    // The group's right to write has two effects: it lets the racer rename the bundles, and it is
    // the reason why every start below has to be refused.
    fs::permissions(shared, fs::perms(02775));

    ExchangeRacer racer(client.path(), planted.path());
    int refused = 0;
    for (int round = 0; round < 1000; ++round) {
        int processId = 0;
        // The comparison adds 1 for each start refused with EPERM, so a start that went through or
        // failed for another reason leaves the sum below 1000.
        refused +=
            Workspace().openApplication(client.path(), arguments, processId) == std::errc::operation_not_permitted;
    }
    racer.stop();
    EXPECT_GT(racer.exchanges(), 0) << "the bundles were never exchanged: the race was not run";
    // A started program is not waited for, so one that had slipped through gets a second to leave
    // its arguments.
    EXPECT_FALSE(AppBundleFixture::waitForFile(planted.argumentsPath(), std::chrono::seconds(1)))
        << "another user's program was run";
    EXPECT_EQ(refused, 1000) << "a client in a folder another user may change was started";

    struct stat atClient {};
    ASSERT_EQ(lstat(client.path().c_str(), &atClient), 0);
    // The race may have ended with the bundles either way round. The owner tells which one bears
    // the client's name now, and one more exchange puts them right if it is the planted one. This
    // has to come after the racer has stopped.
    if (atClient.st_uid != 0) {
        ASSERT_EQ(renameat2(AT_FDCWD, client.path().c_str(), AT_FDCWD, planted.path().c_str(), RENAME_EXCHANGE), 0);
    }
    // Takes away only the group's right to write. The start that now succeeds shows that the
    // folder was what stood in the way before, not the bundle.
    fs::permissions(shared, fs::perms(0755));
    int processId = 0;
    ASSERT_FALSE(Workspace().openApplication(client.path(), arguments, processId));
    EXPECT_TRUE(AppBundleFixture::waitForFile(ran, std::chrono::seconds(20)));
}

// In a folder that passes, the names of the client's program and of a program that does not
// pass (another user's) are exchanged round after round while the client is started: what
// runs is the file judged, never what the name leads to by the time it starts.
TEST_F(WorkspaceTest, OnlyTheFileJudgedStartsWhateverItsNameLeadsToMeanwhile) {
    AppBundleFixture client(systemFolder() + "/Halvo.app", clientBundle());
    const std::string program = client.path() + "/Contents/MacOS/client";
    const std::string other = client.path() + "/Contents/MacOS/other";
    fs::copy_file(client.path() + "/Contents/MacOS/sh", program, fs::copy_options::overwrite_existing);
    const std::string judgedRan = mHome.folder() / "judged-ran";
    const std::string otherRan = mHome.folder() / "other-ran";
    {
        // The stream closes at the end of this block, so the script is complete on disk before it
        // changes owner and the exchanges begin.
        std::ofstream script(other);
        script << "#!/bin/sh\n: > '" << otherRan << "'\n";
    }
    fs::permissions(other, fs::perms(0755));
    // Alone in not belonging to the user: the folders around it pass, so the judgement of the file
    // itself decides each round.
    ASSERT_EQ(lchown(other.c_str(), 65534, 65534), 0);
    // Appends a line at every run instead of making a file once, so the lines can be counted
    // against the starts.
    const std::vector<std::string> arguments = {"-c", "echo >> '" + judgedRan + "'"};

    std::atomic<bool> exchanging{true};
    std::atomic<long> exchanges{0};
    // Runs until told to stop and joined. No ASSERT may come in between, as leaving the test with
    // the thread still joinable would end the whole process.
    std::thread exchanger([&] {
        while (exchanging.load()) {
            // The exchange is a single step, so both names exist at every moment. A start can meet
            // the wrong file but not a missing one, which is why the loop below accepts no error
            // but EPERM.
            if (renameat2(AT_FDCWD, program.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0) ++exchanges;
        }
    });
    constexpr int kRounds = 400;
    int started = 0;
    for (int round = 0; round < kRounds; ++round) {
        int processId = 0;
        // Either outcome is right in a given round: refused if the other user's file bore the name
        // when it was judged, started if the client's own did.
        const std::error_code error = Workspace().openApplication(client.path(), arguments, processId);
        if (error) {
            EXPECT_EQ(error, std::errc::operation_not_permitted) << "round " << round << ": " << error.message();
        } else {
            ++started;
        }
    }
    exchanging.store(false);
    exchanger.join();
    EXPECT_GT(exchanges.load(), 0) << "the programs were never exchanged: the race was not run";
    EXPECT_GT(started, 0) << "the client never started";
    // Every program started has written its line before the check for the other's mark.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto linesWritten = [&] {
        const std::string text = testing_support::fileContent(judgedRan);
        return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
    };
    while (linesWritten() < started && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // One line for each start means that each ran the judged program exactly once; a start that
    // ran the other file would leave a line missing.
    EXPECT_EQ(linesWritten(), started);
    EXPECT_FALSE(fs::exists(otherRan)) << "a program that was never judged ran";
}

// What a folder searched holds is unknown when it could not be read whole, and so are the
// processes when /proc could not be: no search answers "none" for them.
TEST_F(WorkspaceTest, AFolderOrAProcessListThatCannotBeReadIsNoEmptyOne) {
    AppBundleContents contents = clientBundle();
    contents.urlSchemes = {"halvo-unread"};
    AppBundleFixture installed(systemFolder() + "/vendor/Halvo.app", contents);
    // Gives the vendor folder a second entry, so that a listing failing after the first one leaves
    // something unread.
    fs::create_directories(systemFolder() + "/vendor/Other");
    Workspace workspace;
    // A listing that fails once the folder is open fails the search whatever its error: EACCES
    // there is no folder this user could not open.
    const struct {
        std::string folder;
        platform::FolderReadFailure failure;
    } failures[] = {
        {"the applications folder", {0, EIO, systemFolder()}},
        {"a folder below it", {0, EIO, systemFolder() + "/vendor"}},
        {"the applications folder, refused after one entry", {1, EACCES, systemFolder()}},
        {"a folder below it, refused after one entry", {1, EACCES, systemFolder() + "/vendor"}},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.folder);
        const std::error_code expected(f.failure.error, std::system_category());
        // Ends with the round, so each failure is met alone and the search after the loop reads
        // everything again.
        testing_support::ScopedFolderReadFailure failing(f.failure);
        std::optional<std::string> first;
        std::vector<std::string> all;
        EXPECT_EQ(workspace.applicationForBundleIdentifier(mIdentifier, first), expected);
        EXPECT_EQ(workspace.applicationsForBundleIdentifier(mIdentifier, all), expected);
        EXPECT_EQ(workspace.applicationForURLScheme("halvo-unread", first), expected);
        int processId = 0;
        // With the handlers unknown, the URL is not passed on to the desktop, as one that no
        // application claims would be; the error of the failed search comes back instead.
        EXPECT_EQ(workspace.openURL("halvo-unread://meet", processId), expected);
    }
    EXPECT_EQ(allFound(workspace, mIdentifier), std::vector<std::string>{installed.path()});

    // An applications folder this user may not read fails the search; a folder below it that
    // this user may not open holds nothing the user could have placed.
    testing_support::openToEveryone(systemFolder());
    fs::create_directories(systemFolder() + "/private");
    fs::permissions(systemFolder() + "/private", fs::perms(0700));
    // The search runs as another user, since root could read the folders whatever their mode.
    // Comparing with an optional holding true fails on a wrong answer and also when no answer came
    // back.
    auto searchAsNobody = [&](bool refused) {
        return testing_support::runAsNobody([&] {
            std::vector<std::string> all;
            const std::error_code error = workspace.applicationsForBundleIdentifier(mIdentifier, all);
            if (refused) return error == std::errc::permission_denied;
            return !error && all == std::vector<std::string>{installed.path()};
        });
    };
    EXPECT_EQ(searchAsNobody(false), std::optional<bool>(true)) << "found past the private folder";
    // 0711 still lets others pass through the folder but not list it, so what it holds stays
    // unknown to them and the search must say so.
    fs::permissions(systemFolder(), fs::perms(0711));
    EXPECT_EQ(searchAsNobody(true), std::optional<bool>(true)) << "refused for the unreadable folder";
    fs::permissions(systemFolder(), fs::perms(0755));

    std::vector<platform::RunningApplication> running;
    Workspace::setProcessFolderForTesting(mHome.folder().makeFolder("empty-proc"));
    EXPECT_EQ(workspace.runningApplications(mIdentifier, running), std::errc::no_such_file_or_directory)
        << "a /proc that does not list this very process is not the system's";
    Workspace::setProcessFolderForTesting(mHome.folder() / "missing");
    EXPECT_EQ(workspace.runningApplications(mIdentifier, running), std::errc::no_such_file_or_directory);
    // Back to the process folder of the system, which the remaining checks read.
    Workspace::setProcessFolderForTesting("");
    {
        testing_support::ScopedFolderReadFailure failing({3, EIO, "/proc"});
        EXPECT_EQ(workspace.runningApplications(mIdentifier, running), std::errc::io_error);
    }
    // The same call succeeds once nothing stands in its way, so the errors above came from the
    // folders and not from the search itself.
    EXPECT_FALSE(workspace.runningApplications(mIdentifier, running));
}

TEST_F(WorkspaceTest, OpensAURLWithTheApplicationThatDeclaresItsScheme) {
    AppBundleContents s = clientBundle();
    s.urlSchemes = {"halvo-test"};
    AppBundleFixture handler(userFolder() + "/Halvo.app", s);

    // The scheme is written with capitals and still finds the handler, while the URL arrives as it
    // was given, with its capitals, blank, semicolon and bar.
    const std::string url = "Halvo-Test://meet?cr=a b&jt=x;y|z";
    int processId = 0;
    const std::error_code error = Workspace().openURL(url, processId);
    ASSERT_FALSE(error) << error.message();
    EXPECT_GT(processId, 0);
    EXPECT_EQ(handler.waitForArguments(), std::vector<std::string>{url});
}

TEST_F(WorkspaceTest, RefusesTextsThatAreNotURLs) {
    // The last text has a valid scheme but a NUL inside, and the length 6 keeps the y behind it. A
    // program's argument ends at its first NUL, so the text could not be handed over whole.
    const std::vector<std::string> texts = {"",         "no scheme",  ":nothing",
                                            "1abc://x", "ha lvo://x", std::string("ok:x\0y", 6)};
    for (const std::string& text : texts) {
        int processId = 0;
        EXPECT_EQ(Workspace().openURL(text, processId), std::errc::invalid_argument) << text;
    }
}

// The process's desktop is the test's own (DesktopHandlerHome.h), where no handler claims the
// scheme.
TEST_F(WorkspaceTest, AURLNoApplicationClaimsGoesToTheDesktopWhichMayRefuseIt) {
    ASSERT_TRUE(testsupport::DesktopHandlerHome::forProcess().ready());
    int processId = -1;
    const std::error_code error = Workspace().openURL("x-corlith-unclaimed://nothing", processId);
    // The category of its own lets a caller tell a refusal by the desktop from the system errors
    // that the other failures carry.
    EXPECT_EQ(error.category(), Workspace::desktopErrorCategory());
    EXPECT_FALSE(error.message().empty());
    EXPECT_EQ(processId, -1);
}

// The desktop's handler of a URL starts as every program of ours does, whatever signals are
// held or ignored here: read by the handler itself, one of the test's own desktop.
TEST_F(WorkspaceTest, TheDesktopsHandlerStartsWithTheDefaultSignals) {
    testsupport::DesktopHandlerHome& desktop = testsupport::DesktopHandlerHome::forProcess();
    ASSERT_TRUE(desktop.ready());
    const std::string report = desktop.freshReport();
    int processId = -1;
    std::error_code error;
    {
        // The signals are held only while the URL is opened, so the wait for the report runs under
        // the test's usual ones.
        testsupport::HeldSignals held;
        error = Workspace().openURL(testsupport::DesktopHandlerHome::kUrl, processId);
    }
    ASSERT_FALSE(error) << error.message();
    // Changed from -1 to 0: the URL was accepted, but the desktop starts the handler, so there is
    // no process id to give.
    EXPECT_EQ(processId, 0);
    EXPECT_EQ(testsupport::waitForSignalStartReport(report), testsupport::kDefaultSignalStart);
}

TEST_F(WorkspaceTest, FindsAndTerminatesRunningApplicationsByIdentifier) {
    AppBundleFixture app(userFolder() + "/Halvo.app", clientBundle(ClientBehaviour::QuitOnTerminate));
    Workspace workspace;
    int processId = 0;
    ASSERT_FALSE(workspace.openApplication(app.path(), {}, processId));
    ASSERT_TRUE(app.waitUntilReady());

    // The fake client's shell forks for each pause: a child caught before it runs `sleep`
    // counts too, so the started process is looked for among those found.
    const auto running = onlyStarted(runningFrom(workspace, mIdentifier), processId);
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].bundlePath, app.path());
    // The process of a script runs its interpreter, so the path is that of the sh inside the
    // bundle and not of the client script.
    EXPECT_EQ(running[0].executablePath, app.path() + "/Contents/MacOS/sh");
    EXPECT_TRUE(runningFrom(workspace, mIdentifier + ".other").empty());
    EXPECT_TRUE(runningFrom(workspace, "").empty());
    // The client still runs, but outside the folder now searched. The confinement is set back
    // right after, as the searches further down have to see the client again.
    mConfinement.confineTo(mHome.folder() / "elsewhere");
    EXPECT_TRUE(runningFrom(workspace, mIdentifier).empty()) << "a confined search sees only its folder";
    mConfinement.confineTo(mHome.folder().path());

    // An entry whose process no longer runs what it ran is left alone.
    platform::RunningApplication stale = running[0];
    // The process id is still right and only the program differs, as it would if the system had
    // given the id to another process since the search.
    stale.executablePath = "/usr/bin/something-else";
    EXPECT_EQ(workspace.terminate(stale), std::errc::no_such_process);

    // The entry works while its process runs, and the same entry answers no_such_process once the
    // process has gone.
    EXPECT_FALSE(workspace.terminate(running[0]));
    EXPECT_TRUE(testsupport::waitUntilNoneRuns(mIdentifier));
    EXPECT_EQ(workspace.terminate(running[0]), std::errc::no_such_process);
}

TEST_F(WorkspaceTest, AProgramWhoseExecutableWasReplacedStillCounts) {
    AppBundleFixture app(userFolder() + "/Halvo.app", clientBundle(ClientBehaviour::IgnoreTerminate));
    Workspace workspace;
    int processId = 0;
    ASSERT_FALSE(workspace.openApplication(app.path(), {}, processId));
    ASSERT_TRUE(app.waitUntilReady());

    // What an upgrade does to a running client: its executable is replaced underneath it.
    fs::remove(app.path() + "/Contents/MacOS/sh");
    // The old file is removed first because the kernel refuses to write over a program that is
    // running. The process keeps the removed file, and /proc then shows its path with a mark that
    // it was deleted, which the path expected below does not carry.
    fs::copy_file("/bin/true", app.path() + "/Contents/MacOS/sh");

    const auto running = onlyStarted(runningFrom(workspace, mIdentifier), processId);
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].executablePath, app.path() + "/Contents/MacOS/sh");
    // No error, although this client ignores the request: success means that the request was sent,
    // not that the process has ended. TearDown deals with what still runs.
    EXPECT_FALSE(workspace.terminate(running[0]));
}

}  // namespace
