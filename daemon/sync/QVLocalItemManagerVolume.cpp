// Kept apart from the database code so that users of the table alone need not link the
// settings store.
#include "daemon/startup/QVUserDefaultsHelper.h"
#include "daemon/sync/QVLocalItemManager.h"

namespace qv {

void QVLocalItemManager::updateLocalItemVolumeLocation() {
    updateLocalItemVolumeLocation(
        QVUserDefaultsHelper::sharedHelper().getQuorvaneCacheFolderPath());
}

}  // namespace qv
