#include "daemon/server/QVServerLimits.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/DescriptorLimit.h"

namespace qv {

namespace {

// Descriptors kept for everything but device connections: the API and download lanes
// (80 connections and their files), the databases, the control and metrics sockets.
constexpr std::size_t kReserve = 256;

std::chrono::milliseconds secondsFromEnvironment(const char* name,
                                                 std::chrono::milliseconds fallback) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (*end != '\0' || !std::isfinite(seconds) || seconds <= 0 || seconds > 86400) return fallback;
    return std::max(std::chrono::milliseconds(1),
                    std::chrono::milliseconds(std::llround(seconds * 1000)));
}

}  // namespace

std::size_t QVServerLimits::connectionBudget(std::size_t descriptorLimit) {
    const std::size_t reserve = std::min(kReserve, descriptorLimit / 2);
    return std::max<std::size_t>(1, (descriptorLimit - reserve) / 2);
}

QVServerLimits QVServerLimits::fromEnvironment() {
    QVServerLimits l;
    l.connections = connectionBudget(descriptorLimit());
    l.requestTimeout = secondsFromEnvironment("QV_REQUEST_TIMEOUT", l.requestTimeout);
    l.idleTimeout = secondsFromEnvironment("QV_IDLE_TIMEOUT", l.idleTimeout);
    l.sendTimeout = secondsFromEnvironment("QV_SEND_TIMEOUT", l.sendTimeout);
    return l;
}

}  // namespace qv
