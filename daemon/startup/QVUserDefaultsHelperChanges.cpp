// The change handling of the settings store: run on every settings change notification.
#include <atomic>

#include "daemon/startup/QVConfigurationChangeHelper.h"
#include "daemon/startup/QVUserDefaultsHelper.h"
#include "daemon/sync/QVOperationQueues.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/SettingsDomain.h"

namespace qv {

std::optional<Dict> QVUserDefaultsHelper::getPreviousDefaultValuesAsDict() const {
    auto snapshot = plist::readFile(Paths::snapshotFile());
    if (!snapshot || !snapshot->isDict()) return std::nullopt;
    return snapshot->dict();
}

std::optional<Value> QVUserDefaultsHelper::returnPreviousConfigSettingItem(
    const std::string& key) const {
    auto previous = getPreviousDefaultValuesAsDict();
    if (!previous) return std::nullopt;
    auto it = previous->find(key);
    if (it == previous->end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> QVUserDefaultsHelper::returnChanges() const {
    const auto previous = getPreviousDefaultValuesAsDict();
    const Dict current = getDefaultValuesAsDict();
    std::vector<std::string> changed;
    // Only keys present now are looked at: removing the port setting is not a change.
    for (const auto& [key, value] : current) {
        const Value* before = nullptr;
        if (previous) {
            auto it = previous->find(key);
            if (it != previous->end()) before = &it->second;
        }
        bool same;
        if (!before)
            same = false;
        else if (value.isString())
            same = before->isString() && before->string() == value.string();
        else
            same = *before == value;
        if (!same) changed.push_back(key);
    }
    return changed;
}

void QVUserDefaultsHelper::configurationChange() {
    // A damaged file reads as empty settings; taken as a change, it would send the cache to
    // a "(null)" volume and drop every record once the file is mended. It is left alone
    // until it can be read, and the snapshot keeps the last settings seen.
    static std::atomic<bool> sawDamage{false};
    if (SettingsDomain::standard().isDamaged()) {
        sawDamage = true;
        log("🚨 Settings change ignored: the settings domain cannot be read");
        return;
    }
    // The first write after the damage (often the daemon's own) replaces the file with one
    // that lacks the deployment's settings. A volume missing then was lost with the damage,
    // not removed: the cache stays and the snapshot keeps the volume seen last (or none), so
    // that the setting's return moves nothing and drops no record.
    const bool volumeMissing = !SettingsDomain::standard().get("volume");
    const bool volumeLost = volumeMissing && sawDamage;
    if (!volumeMissing) sawDamage = false;
    auto keptVolume = returnPreviousConfigSettingItem("volume");
    if (keptVolume && keptVolume->description() == "(null)") keptVolume.reset();
    QVConfigurationChangeHelper helper;
    for (const auto& key : returnChanges()) {
        if (key == "volume" && volumeLost) {
            log("🚨 The volume setting was lost with a damaged settings file: the cache stays at {}",
                describe(keptVolume));
        } else if (key == "volume") {
            // Without a previous volume (the first start, or a lost snapshot) there is no cache
            // anywhere else to bring over; the records describe the cache in place and stay.
            const auto previousVolume = returnPreviousConfigSettingItem("volume");
            if (!previousVolume) continue;
            const std::string oldCacheFolder =
                formatPathWithCacheFolder(previousVolume->description());
            const std::string newVolume = getVolumePath();
            if (!oldCacheFolder.empty() && !newVolume.empty()) {
                QVOperationQueues::sharedManager().downloadQueue().cancelAllOperations();
                helper.switchVolume(oldCacheFolder, newVolume);
            }
        } else if (key == "port") {
            helper.rebuildServer();
        }
    }
    // Written whatever happened above: a failed move is not tried again.
    if (volumeLost) {
        Dict snapshot = getDefaultValuesAsDict();
        if (keptVolume) {
            snapshot["volume"] = *keptVolume;
        } else {
            snapshot.erase("volume");
        }
        QVDirectoryHelper().writeToFile(Paths::supportFolder(), Paths::snapshotFile(),
                                        Value(std::move(snapshot)));
    } else {
        writeDefaultValues();
    }
}

}  // namespace qv
