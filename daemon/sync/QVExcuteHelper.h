#pragma once
// Whether a synchronisation cycle may run now: caching on and the day's window open.

#include "daemon/sync/QVSyncSettings.h"

namespace qv {

class QVExcuteHelper {
  public:
    explicit QVExcuteHelper(QVSyncSettings& settings = QVSyncSettings::real())
        : settings_(settings) {}
    // Reads the switch and the "time" setting fresh. A missing setting, or a day entry
    // with neither "allDay" nor both bounds, keeps the cycle from running.
    bool shouldExecute() const;

  private:
    QVSyncSettings& settings_;
};

}  // namespace qv
