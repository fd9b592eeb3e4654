#pragma once
// The work a changed setting needs: a new port rebuilds the content server, a new volume
// moves the cache folder there and re-points the item records.

#include <cstdint>
#include <functional>
#include <string>

namespace qv {

class QVConfigurationChangeHelper {
  public:
    // Rebuilds the content server on the port now configured.
    void rebuildServer();

    // Moves the cache to `newPath`, the new volume, from `oldCacheFolder`. Sets the global
    // status 7 when the new volume is missing, 6 when the old cache folder is missing (and
    // drops the item records), 8 when the new volume has no more free bytes than the old
    // cache folder holds. Otherwise copies the folder to the new volume's CacheItems (unless
    // that exists already), leaves the old one in place and re-points the records.
    void switchVolume(const std::string& oldCacheFolder, const std::string& newPath);

    // The bytes in the regular files under `folder`, however deep (0 when unreadable).
    static std::uintmax_t getFolderContentSize(const std::string& folder);

    // Replaces what rebuildServer calls, so that tests see rebuilds without a listening
    // server; an empty handler restores the content server.
    static void setRebuildServerHandler(std::function<void()> handler);
};

}  // namespace qv
