#pragma once
// The daemon's settings store over the settings domain, and the settings snapshot.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "daemon/storage/QVDirectoryHelper.h"
#include "platform/Value.h"

namespace qv {

class QVUserDefaultsHelper {
  public:
    // Created on first use; registers configurationChange for the settings change notification.
    static QVUserDefaultsHelper& sharedHelper();

    bool isEnabled() const;
    bool isSessionValid() const;
    long getPortConfigured() const;
    // "downloadRateLimit": bytes per second for all downloads together; 0 when missing,
    // zero, negative or not a number (no limit).
    std::int64_t getDownloadRateLimit() const;
    std::string getVolumePath() const;                    // "(null)" when missing
    std::optional<std::string> getVolumeSetting() const;  // the same, nullopt when missing
    // Why the configured volume cannot hold the cache (logged once per new problem), or
    // nothing when it can: a missing, empty, relative or absent volume gets nothing created.
    std::optional<std::string> checkCacheVolume() const;
    static std::string getQuorvaneCacheFolderName();  // "CacheItems"
    static std::string formatPathWithCacheFolder(const std::optional<std::string>& volumePath);
    // Creates the folder (mode 700) when missing, on a usable volume only.
    std::string getQuorvaneCacheFolderPath() const;
    // From now on the cache folder is never created again (the reset removes it and the
    // process ends: a download ending meanwhile must not bring it back).
    void stopCreatingCacheFolder() { cacheFolderStopped_ = true; }
    std::optional<Value> getTimeSlot() const;
    void setDefaultsWithDict(const Dict& dict);
    void resetUserDefaults();
    Dict getDefaultValuesAsDict() const;
    void writeDefaultValues() const;

    // Change handling, run on every settings change notification.
    void configurationChange();
    std::optional<Dict> getPreviousDefaultValuesAsDict() const;
    std::optional<Value> returnPreviousConfigSettingItem(const std::string& key) const;
    std::vector<std::string> returnChanges() const;

    QVDirectoryHelper& directoryHelper() { return directoryHelper_; }

  private:
    QVUserDefaultsHelper();
    QVDirectoryHelper directoryHelper_;
    std::atomic<bool> cacheFolderStopped_{false};
};

}  // namespace qv
