#pragma once
// The settings the synchronisation reads, behind an interface so that tests set them
// without a settings domain. The daemon passes the real ones.

#include <optional>
#include <string>

#include "platform/Value.h"

namespace qv {

class QVSyncSettings {
  public:
    virtual ~QVSyncSettings() = default;

    virtual bool isEnabled() = 0;
    virtual std::optional<Value> getTimeSlot() = 0;
    // The cache folder, created when missing.
    virtual std::string getQuorvaneCacheFolderPath() = 0;
    // Why the configured volume cannot hold the cache, or nothing when it can.
    virtual std::optional<std::string> cacheVolumeProblem() = 0;

    // The settings store's own answers; lives for the process.
    static QVSyncSettings& real();
};

}  // namespace qv
