/*
 * Decides from the settings and the main scheduler's clock whether a cycle may start: first the
 * switch, then the weekend or weekday entry, then its all-day flag, and last its two bounds.
 */
#include "daemon/sync/QVExcuteHelper.h"

#include <ctime>

#include "daemon/sync/QVDateTimeHelper.h"
#include "platform/Scheduler.h"

namespace qv {

namespace {

// 1 Sunday ... 7 Saturday, in the local calendar.
int weekdayNumber(std::chrono::system_clock::time_point when) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    localtime_r(&t, &tm);
    // tm_wday counts from 0 for Sunday, so Saturday's 6 becomes 7.
    return tm.tm_wday + 1;
}

}  // namespace

bool QVExcuteHelper::shouldExecute() const {
    const auto now = mainScheduler().now();
    if (!settings_.isEnabled()) return false;

    const auto slot = settings_.getTimeSlot();
    if (!slot) return false;
    const int weekday = weekdayNumber(now);
    const char* key = (weekday == 1 || weekday == 7) ? "weekend" : "weekday";
    const Value* entry = slot->find(key);
    if (!entry || !entry->isDict()) return false;

    // Tested before the bounds, since an all-day entry may run without them.
    if (const Value* allDay = entry->find("allDay"); allDay && allDay->boolValue()) return true;

    const Value* start = entry->find("startTime");
    const Value* end = entry->find("endTime");
    if (!start || !end || !start->isDate() || !end->isDate()) return false;
    return QVDateTimeHelper().dateIsInbetween(Date::fromTimePoint(now), start->date(), end->date());
}

}  // namespace qv
