#pragma once
// The figures of the file system that holds a path.

#include <optional>
#include <string>

#include "platform/Value.h"

namespace qv {

class QVVolume {
  public:
    // The configured volume path of the settings store, no existence test, errors silent.
    QVVolume();
    // `name` "Name", sizes through QVDirectoryHelper (0 for a missing path).
    static QVVolume initWithPath(const std::string& path);

    std::string name;  // empty: no name (the plain initialiser sets none)
    std::string path;  // empty: no path
    double availableSpace = 0;
    double maxSize = 0;

    double getUsedSpace() const;
    double getRemainingSpace() const;
    double getUsagePercent() const;
    std::string getReadablePercent() const;
    std::string getCacheFolderPath() const;
    static std::string bytesToString(double bytes);
    // The eight entries: name, path, availableSpace, maxSize, usedSpace, remainingSpace,
    // readablePercent, usagePercent. They end at the first missing value: without a path
    // only "name" is left, without a name nothing.
    Dict getVolumeInfoAsDict() const;

    // Why `path`, the "volume" setting (nullopt when missing), cannot hold the cache folder:
    // missing, empty, not absolute or not an existing folder. Nothing when it can. A volume
    // whose disk is not mounted must not have the cache made on the disk below it.
    static std::optional<std::string> cacheVolumeProblem(const std::optional<std::string>& path);
    // The same, with one log line for each new problem; a usable volume ends the problem.
    static std::optional<std::string> checkCacheVolume(const std::optional<std::string>& path);

  private:
    struct NoRead {};
    explicit QVVolume(NoRead) {}
};

}  // namespace qv
