/*
 * Reports readiness, liveness and a status line to the service manager. ready() sends the first
 * message, then leaves repeating tasks on the scheduler, and lastStatus_ lets the refresh skip a
 * text already sent. The tasks capture `this`, so the object must outlive them.
 */
#include "daemon/startup/QVServiceStatus.h"

#include <fmt/format.h>

#include <chrono>

#include "shared/StatusTexts.h"

namespace qv {

namespace {

// The status changes at most every status check; a line a few seconds late is fine.
constexpr std::chrono::seconds kStatusRefresh{30};

// The shared table has precedence; the texts here serve codes it does not know. An empty result
// makes describe fall back to the number: "Status 42; 1 item cached" if 42 has no text.
std::string_view codeText(std::int64_t code) {
    if (auto display = statusDisplayForCode(code)) return display->text;
    switch (code) {
        case 6:
            return "Cache volume change failed: the old cache folder is missing";
        case 7:
            return "No usable cache volume";
        case 8:
            return "Cache volume change failed: not enough free space";
        default:
            return "";
    }
}

}  // namespace

QVServiceStatus::QVServiceStatus(ServiceNotify notify, Scheduler& scheduler,
                                 std::function<std::string()> statusText)
    : notify_(std::move(notify)), scheduler_(scheduler), statusText_(std::move(statusText)) {}

std::string QVServiceStatus::describe(std::int64_t code, std::int64_t cachedItems) {
    std::string_view text = codeText(code);
    std::string head = text.empty() ? fmt::format("Status {}", code) : std::string(text);
    return fmt::format("{}; {} {} cached", head, cachedItems, cachedItems == 1 ? "item" : "items");
}

void QVServiceStatus::ready() {
    if (!notify_.enabled()) return;
    // Stored before the refresh is scheduled, so an unchanged text is not sent twice.
    lastStatus_ = statusText_();
    notify_.send("READY=1\nSTATUS=" + lastStatus_);
    // Without a watchdog interval no keep-alive is scheduled; with one of 60 s it goes out every
    // 30 s.
    if (auto interval = notify_.watchdogInterval()) {
        // Half the manager's interval, as it asks, so one late turn does not count as a hang.
        auto every = std::chrono::duration_cast<Scheduler::Duration>(*interval) / 2;
        scheduler_.scheduleRepeating(every, [this] { notify_.send("WATCHDOG=1"); });
    }
    scheduler_.scheduleRepeating(kStatusRefresh, [this] { refreshStatus(); });
}

void QVServiceStatus::refreshStatus() {
    std::string text = statusText_();
    if (text == lastStatus_) return;
    lastStatus_ = std::move(text);
    notify_.send("STATUS=" + lastStatus_);
}

}  // namespace qv
