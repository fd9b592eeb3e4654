#pragma once
// The daemon's control interface, shared by the daemon, qvcachectl and the status window.
// Plain C++: no Boost, no Qt.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qv {

// A volume entry travels as a number (null when not finite) or a text.
using VolumeEntry = std::variant<std::monostate, double, std::string>;
using VolumeInformation = std::map<std::string, VolumeEntry>;

// One row of the item database as an administrator sees it, with its download (when one is
// under way) and what the content server has sent of it.
struct CachedItemRow {
    std::string identifier;
    std::string fileName;
    std::int64_t status = 0;
    std::string statusText;
    std::optional<std::int64_t> listedSize;  // the size the management API listed
    std::int64_t bytesOnDisk = 0;            // 0 when there is no file
    std::string path;
    bool downloading = false;
    double progress = 0;  // of a download under way, 0 to 1
    std::int64_t requests = 0;
    std::int64_t bytesServed = 0;
    std::optional<double> lastServed;  // seconds since 1970, UTC
    bool operator==(const CachedItemRow&) const = default;
};
using CachedItemList = std::vector<CachedItemRow>;

class QVCacheDaemonProtocol {
  public:
    virtual ~QVCacheDaemonProtocol() = default;
    virtual void resync(std::function<void(bool)> reply) = 0;
    virtual void reset(std::function<void(bool)> reply) = 0;
    virtual void reportStatus(std::function<void(std::int64_t)> reply) = 0;
    virtual void getVolumeInformation(std::function<void(VolumeInformation)> reply) = 0;
    // Every row of the item database. A peer that keeps no items answers none.
    virtual void listItems(std::function<void(CachedItemList)> reply) { reply({}); }
};

}  // namespace qv
