/*
 * Watches the local IPv4 address and reports a change through a device check-in. A timer on the
 * main scheduler runs compareIpAddress(), which looks up the address of the chosen interface,
 * compares it with the stored one, and on a difference stores it before it starts the check-in.
 */
#include "daemon/status/QVNetworkHelper.h"

#include <chrono>
#include <cstdlib>

#include "platform/SettingsDomain.h"

namespace qv {

namespace {
constexpr const char* kAddressKey = "address";
constexpr const char* kDefaultInterface = "en0";

void storeAddress(const std::string& address) {
    SettingsDomain::standard().set(kAddressKey, Value(address));
}
}  // namespace

QVNetworkHelper::QVNetworkHelper(QVCheckInContext context) : context_(std::move(context)) {}

QVNetworkHelper::~QVNetworkHelper() {
    if (timer_) mainScheduler().cancel(timer_);
}

void QVNetworkHelper::startIpAddressWatcher() {
    // Cancels an earlier timer, so a second start restarts the five seconds rather than adding a
    // second watch.
    if (timer_) mainScheduler().cancel(timer_);
    timer_ =
        mainScheduler().scheduleRepeating(std::chrono::seconds(5), [this] { compareIpAddress(); });
}

void QVNetworkHelper::compareIpAddress() {
    const std::string current = currentIpAddress();
    // With nothing stored the optional is empty and equals no string, so the first step counts as
    // a change.
    if (current == getIpAddress()) return;
    // Stored before the check-in goes out, so a failed check-in is not repeated by the watch.
    storeIpAddress(current);
    // The callback holds its own copy of the address and no `this`, so it does not depend on the
    // helper still existing.
    QVDeviceModel(context_).updateLocalInfo([current](bool ok) {
        if (ok) storeAddress(current);
    });
}

const InterfaceAddressSource& QVNetworkHelper::addresses() const {
    return context_.addresses ? *context_.addresses : systemInterfaceAddresses();
}

std::optional<std::string> QVNetworkHelper::checkInInterface() const {
    // An empty QV_INTERFACE counts as unset. A named interface is not checked against the list; if
    // it is absent, currentIpAddress() answers "error".
    if (const char* named = std::getenv("QV_INTERFACE"); named && *named) return std::string(named);
    if (auto list = addresses().addresses()) {
        for (const auto& entry : *list)
            if (entry.interfaceName == kDefaultInterface) return std::string(kDefaultInterface);
    }
    return addresses().defaultRouteInterface();
}

std::string QVNetworkHelper::currentIpAddress() const {
    std::string result = "error";
    auto list = addresses().addresses();
    if (!list) return result;
    auto interface = checkInInterface();
    if (!interface) return result;
    for (const auto& entry : *list)
        if (entry.interfaceName == *interface && entry.ipv4) result = *entry.ipv4;
    return result;
}

void QVNetworkHelper::storeIpAddress(const std::string& address) {
    storeAddress(address);
}

std::optional<std::string> QVNetworkHelper::getIpAddress() const {
    auto stored = SettingsDomain::standard().get(kAddressKey);
    if (!stored || stored->isNull()) return std::nullopt;
    return stored->description();
}

}  // namespace qv
