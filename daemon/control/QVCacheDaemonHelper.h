#pragma once
// The daemon's control service: the four operations of QVCacheDaemonProtocol as the daemon
// performs them, published on the control socket.

#include <functional>
#include <memory>

#include "daemon/status/QVGlobalStatus.h"
#include "shared/QVCacheDaemonProtocol.h"

namespace qv {

class QVCacheDaemonHelper : public QVCacheDaemonProtocol,
                            public std::enable_shared_from_this<QVCacheDaemonHelper> {
  public:
    // Ends the process once a reset is done; the default flushes the log and exits with 0.
    using Terminate = std::function<void()>;
    // Starts one synchronisation cycle, on the main queue; the default runs a cycle of a
    // QVCacheItemManager made with the real edges.
    using StartCycle = std::function<void()>;

    static std::shared_ptr<QVCacheDaemonHelper> init(Terminate terminate = nullptr,
                                                     StartCycle startCycle = nullptr);

    // Listens on Paths::controlSocket(), then runs the main queue for the rest of the
    // process. A socket that cannot be set up is logged; the daemon runs on without it.
    void run();

    // Starts a synchronisation cycle; always answers true.
    void resync(std::function<void(bool)> reply) override;
    // Cancels the downloads, deletes the cache folder, asks the management API to reset and,
    // once it has answered either way, empties the items table, resets the settings and ends
    // the process. Never answers.
    void reset(std::function<void(bool)> reply) override;
    // Hands the status code out once.
    void reportStatus(std::function<void(std::int64_t)> reply) override;
    // Describes the configured volume as it is now.
    void getVolumeInformation(std::function<void(VolumeInformation)> reply) override;
    // Every row of the item database with its download and serving counts.
    void listItems(std::function<void(CachedItemList)> reply) override;

  private:
    QVCacheDaemonHelper(Terminate terminate, StartCycle startCycle);

    Terminate terminate_;
    StartCycle startCycle_;
    QVGlobalStatus& globalStatus_;
};

}  // namespace qv
