#pragma once
// Small file-system operations; each logs its own failure and returns a plain result.

#include <string>

#include "platform/Value.h"

namespace qv {

class QVDirectoryHelper {
  public:
    bool createDirectory(const std::string& path) const;
    // Writes `data` as an XML property list atomically; then sets the folder's mode to 700.
    bool writeToFile(const std::string& folder, const std::string& fullPath,
                     const Value& data) const;
    bool fileDoesExist(const std::string& path) const;
    bool canDeleteFile(const std::string& path) const;
    double getAvailableSpace(const std::string& path) const;
    double getMaxSize(const std::string& path) const;
    bool removeItem(const std::string& path) const;
    bool setPermissionsAttribute(const std::string& path, unsigned permission) const;
};

}  // namespace qv
