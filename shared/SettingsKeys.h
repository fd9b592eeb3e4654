#pragma once
// The settings of the daemon's domain: each key's name, the type it is written with and what
// holds while it is missing. The daemon reads them by these names and qvcachectl offers them;
// a new setting is added here (and to the README's table and the completion's key list).

#include <cstdint>
#include <string_view>

namespace qv::settings {

enum class Type { boolean, integer, text, dictionary, any };

struct Key {
    std::string_view name;
    Type type;
    // Read when the setting is missing, for the keys that have one (see `hasDefault`).
    std::int64_t defaultNumber;
    bool hasDefault;
    // Written whole by the deployment's configuration: missing there means removed here.
    bool deployed;
};

inline constexpr Key kEnable{"enable", Type::boolean, 0, true, true};
inline constexpr Key kVolume{"volume", Type::text, 0, false, true};
// Also read from a text holding the number; 0 stands for the default as well.
inline constexpr Key kPort{"port", Type::integer, 5050, true, true};
inline constexpr Key kTime{"time", Type::dictionary, 0, false, false};
inline constexpr Key kToken{"token", Type::text, 0, false, true};
inline constexpr Key kPublicIps{"publicIps", Type::any, 0, false, true};
// Missing or 0: no metrics endpoint.
inline constexpr Key kMetricsPort{"metricsPort", Type::integer, 0, true, false};
// Bytes per second for all downloads together; missing or 0: no limit.
inline constexpr Key kDownloadRateLimit{"downloadRateLimit", Type::integer, 0, true, false};

// Every setting; the deployed ones come in the order the deployment writes them.
inline constexpr Key kAll[] = {kEnable, kVolume, kPublicIps,   kToken,
                               kPort,   kTime,   kMetricsPort, kDownloadRateLimit};

}  // namespace qv::settings
