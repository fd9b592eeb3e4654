/*
 * Answers each settings read by asking the shared settings helper at that moment, with nothing
 * kept here between calls.
 */
#include "daemon/sync/QVSyncSettings.h"

#include "daemon/startup/QVUserDefaultsHelper.h"

namespace qv {

namespace {

class RealSettings final : public QVSyncSettings {
  public:
    bool isEnabled() override { return QVUserDefaultsHelper::sharedHelper().isEnabled(); }
    std::optional<Value> getTimeSlot() override {
        return QVUserDefaultsHelper::sharedHelper().getTimeSlot();
    }
    std::string getQuorvaneCacheFolderPath() override {
        return QVUserDefaultsHelper::sharedHelper().getQuorvaneCacheFolderPath();
    }
    std::optional<std::string> cacheVolumeProblem() override {
        return QVUserDefaultsHelper::sharedHelper().checkCacheVolume();
    }
};

}  // namespace

QVSyncSettings& QVSyncSettings::real() {
    // Allocated once and never deleted, so a reference held by an operation still ending during
    // exit stays valid.
    static auto* settings = new RealSettings();
    return *settings;
}

}  // namespace qv
