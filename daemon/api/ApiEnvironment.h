#pragma once
// What the API client reads from the rest of the daemon: the stored server token, the
// cache folder and the folder permissions. Tests replace these with their own.

#include <functional>
#include <optional>
#include <string>

namespace qv::api {

struct ApiEnvironment {
    // The string stored under "token" in the settings domain; nullopt or "" when none.
    std::function<std::optional<std::string>()> storedToken;
    // The cache folder (created with mode 700 when missing).
    std::function<std::string()> cacheFolderPath;
    // Sets POSIX permissions on a path; logs its own failure.
    std::function<bool(const std::string& path, unsigned mode)> setPermissions;
};

// The daemon's own sources: the settings domain, the settings store, the directory helper.
ApiEnvironment daemonApiEnvironment();

// The environment in effect. Safe from any thread.
ApiEnvironment currentApiEnvironment();
// Replaces it (tests); nullopt restores the daemon's own.
void setApiEnvironment(std::optional<ApiEnvironment> environment);

}  // namespace qv::api
