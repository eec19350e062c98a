#pragma once

#include <string>

#include "Core/Handle.h"

class ICoreFramework;

// The folders the framework works in: the user's home, log and diagnostic-report folders,
// the application-support folder and the framework's data folder below it, the installed
// client's upgrade folders, the folders of the running program's bundle and the temporary
// folder. Paths are UTF-8 without a trailing separator unless a comment says otherwise; an
// answer the system cannot give is empty. Nothing is created here.
//
// Callable from any thread, except that the log-folder override has no lock: set it, if at
// all, before logging starts.
class FilePathUtils {
public:
    FilePathUtils() = delete;

    static std::string getHomeDirectory();
    // "CorlithMacDesktop".
    static std::string getAppDirectoryName();
    // The override when one is set, otherwise <Library>/Logs/CorlithMacDesktop.
    static std::string getLogDirectory();
    // An empty path removes the override.
    static void setLogDirectory(const std::string& path);
    static std::string getMacDiagnosticReportsDirectory();
    // Empty, with an Error line, when the user has no such folder.
    static std::string getApplicationSupportDirectory();
    static std::string getGenericDataDirectory();
    // <Application Support>/Orvan Corlith.
    static std::string getAppLocalDataDirectory();
    static std::string getDynamicDependenciesDirectory(corlith::handle<ICoreFramework> coreFramework);

    // Folders that do not exist on this platform: always empty.
    static std::string getFullDictionaryDirectory(corlith::handle<ICoreFramework> coreFramework);
    static std::string getDictionaryDirectory();
    static std::string getSystemDirectory();
    static std::string getLauncherDirectory();
    static std::string getWebView2RuntimeDirectory();
    static std::string getWebView2DownloadDirectory();

    // The installed client's staged-upgrade and full-upgrade folders below
    // <Application Support>/Orvan Corlith.
    static std::string getHalvoBrumoUpgradeDirectory();
    static std::string getCompatibilityUpgradeDirectory();
    // The folder holding the outermost application bundle of the running program.
    static std::string getCurrentUpgradeDirectory();
    // The running program's bundle path up to and including its first ".app".
    static std::string getPathToLaucherExe();
    // The folder holding the running program's bundle.
    static std::string getExeDirectory();
    static std::string getAppDirectory(corlith::handle<ICoreFramework> coreFramework);
    // The running program's bundle path in standard form.
    static std::string getExeFullDirectory();
    // Ends with "/".
    static std::string getTempDirectory();
    // The bundle's resource folder; ends with "/".
    static std::string getAnimatedVirtualBackgroundResoureDirectory(corlith::handle<ICoreFramework> coreFramework);
    static std::string getXLaunchCacheVBGDirectory();

    // Folders of the maker's meetings client, below the home folder.
    static std::string getMacDiagnosticReportsDirectory_MC();
    static std::string getMacClientLogDirectory_MC();
    static std::string getMacKqtLogDirectory_MC();
    static std::string getMacKqtDaemonLogDirectory_MC();
};
