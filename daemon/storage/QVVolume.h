#pragma once
// The figures of the file system that holds a path.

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

  private:
    struct NoRead {};
    explicit QVVolume(NoRead) {}
};

}  // namespace qv
