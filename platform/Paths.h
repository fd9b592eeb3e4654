#pragma once
// The well-known paths, all under one root folder ("/" unless --root or QV_ROOT names another).

#include <string>

namespace qv {

class Paths {
  public:
    // Sets the root; an empty text means "/". Call once at start, before anything reads a path.
    static void setRoot(const std::string& root);
    // The root from QV_ROOT, or "/".
    static void setRootFromEnvironment();
    static const std::string& root();

    // Joins a path relative to the root: under("var/run/x") is "/var/run/x" for the root "/".
    static std::string under(const std::string& relative);

    static std::string settingsDomainFile();  // Library/Preferences/com.quorvane.cacheDaemon.plist
    static std::string
    supportFolder();  // Library/Application Support/Quorvane Content Caching/ (with "/")
    static std::string snapshotFile();   // <support>/QVUserDefaults.plist
    static std::string databaseFile();   // <support>/QVCachingItems.db
    static std::string controlSocket();  // var/run/com.quorvane.cacheDaemon.sock

    // The folder that holds Items.db: QV_RESOURCE_DIR, else share/quorvane-cache beside the
    // executable's folder, else the build tree's resource folder.
    static std::string resourceFolder();
};

}  // namespace qv
