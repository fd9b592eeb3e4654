#pragma once
// The daemon's control interface, shared by the daemon, qvcachectl and the status window.
// Plain C++: no Boost, no Qt.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace qv {

// A volume entry travels as a number (null when not finite) or a text.
using VolumeEntry = std::variant<std::monostate, double, std::string>;
using VolumeInformation = std::map<std::string, VolumeEntry>;

class QVCacheDaemonProtocol {
  public:
    virtual ~QVCacheDaemonProtocol() = default;
    virtual void resync(std::function<void(bool)> reply) = 0;
    virtual void reset(std::function<void(bool)> reply) = 0;
    virtual void reportStatus(std::function<void(std::int64_t)> reply) = 0;
    virtual void getVolumeInformation(std::function<void(VolumeInformation)> reply) = 0;
};

}  // namespace qv
