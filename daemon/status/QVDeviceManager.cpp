/*
 * Each check-in goes through a fresh QVDeviceModel, so its figures are read anew.
 */
#include "daemon/status/QVDeviceManager.h"

#include <chrono>

namespace qv {

QVDeviceManager::QVDeviceManager(QVCheckInContext context) : context_(std::move(context)) {}

QVDeviceManager::~QVDeviceManager() {
    // The timer's callback holds a bare `this`, so it must not outlive the object.
    if (timer_) mainScheduler().cancel(timer_);
}

void QVDeviceManager::start() {
    if (timer_) mainScheduler().cancel(timer_);
    timer_ =
        mainScheduler().scheduleRepeating(std::chrono::seconds(3600), [this] { sendUpdate(); });
    sendUpdate();
}

void QVDeviceManager::sendUpdate() {
    QVDeviceModel(context_).updateLocalInfo([](bool) {});
}

}  // namespace qv
