// The change handling of the settings store: run on every settings change notification.
#include "daemon/startup/QVUserDefaultsHelper.h"

namespace qv {

// Until the comparison with the snapshot is built, a change only refreshes the snapshot.
void QVUserDefaultsHelper::configurationChange() { writeDefaultValues(); }

std::optional<Dict> QVUserDefaultsHelper::getPreviousDefaultValuesAsDict() const { return std::nullopt; }

std::optional<Value> QVUserDefaultsHelper::returnPreviousConfigSettingItem(const std::string&) const {
    return std::nullopt;
}

std::vector<std::string> QVUserDefaultsHelper::returnChanges() const { return {}; }

}  // namespace qv
