// The change handling of the settings store: run on every settings change notification.
#include <atomic>
#include <cstring>

#include "daemon/startup/QVConfigurationChangeHelper.h"
#include "daemon/startup/QVUserDefaultsHelper.h"
#include "daemon/sync/QVOperationQueues.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/Plist.h"
#include "platform/SettingsDomain.h"

namespace qv {

namespace {

// Whether the snapshot is there but cannot be read just now (one log line until it can).
bool snapshotUnreadable() {
    static std::atomic<bool> logged{false};
    int error = 0;
    plist::readFile(Paths::snapshotFile(), &error);
    if (error == 0) {
        logged = false;
        return false;
    }
    if (!logged.exchange(true)) {
        log("🚨 Settings change put off: the snapshot {} cannot be read ({})", Paths::snapshotFile(),
            std::strerror(error));
    }
    return true;
}

}  // namespace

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
    if (SettingsDomain::standard().isDamaged()) {
        log("🚨 Settings change ignored: the settings domain cannot be read");
        return;
    }
    // Taken for a missing snapshot, a transient failure would skip a volume move for good
    // once the snapshot is rewritten; the change waits for the next notification instead.
    if (snapshotUnreadable()) return;
    QVConfigurationChangeHelper helper;
    for (const auto& key : returnChanges()) {
        if (key == "volume") {
            // The move takes the rows' files from wherever they are, so a volume that was
            // mistyped, removed or unusable for a while and is then set right loses nothing.
            // A download queued for the old place must not start there.
            QVOperationQueues::sharedManager().downloadQueue().cancelAllOperations();
            helper.switchVolume(getVolumeSetting());
        } else if (key == "port") {
            helper.rebuildServer();
        }
    }
    // Written whatever happened above: a failed move is not tried again.
    writeDefaultValues();
}

}  // namespace qv
