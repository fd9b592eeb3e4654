#pragma once
// The work a changed setting needs: a new port rebuilds the content server, a new volume
// moves the cache folder there and re-points the item records.

#include <functional>
#include <optional>
#include <string>

namespace qv {

class QVConfigurationChangeHelper {
  public:
    // Rebuilds the content server on the port now configured.
    void rebuildServer();

    // Moves the cache to `newVolume` (the "volume" setting; nullopt when missing). The old
    // folder is where the rows' files are. Sets the global status 7 when the new volume
    // cannot hold the cache, 6 when no row's file is found anywhere (and drops the rows), 8
    // when the new volume has no more free bytes than the files to copy. Otherwise copies
    // each row's file that its new cache folder lacks (same name and size counts as there),
    // leaves the old files in place and re-points every row whose file is now there.
    void switchVolume(const std::optional<std::string>& newVolume);

    // Removes what a move cut short left on `volumePath`; answers whether there was any.
    static bool removeUnfinishedMove(const std::string& volumePath);

    // Replaces what rebuildServer calls, so that tests see rebuilds without a listening
    // server; an empty handler restores the content server.
    static void setRebuildServerHandler(std::function<void()> handler);
};

}  // namespace qv
