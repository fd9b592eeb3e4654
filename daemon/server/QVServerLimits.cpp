#include "daemon/server/QVServerLimits.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "platform/DescriptorLimit.h"

namespace qv {

namespace {

// Descriptors kept for everything but device connections: the API calls (256 open and 256
// idle connections at most), the downloads (16 connections and their files), the databases,
// the control and metrics sockets.
constexpr std::size_t kReserve = 768;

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

// Files open for answers at once, however many descriptors there are.
constexpr std::size_t kMostFiles = 4096;

std::size_t usable(std::size_t descriptorLimit) {
    return descriptorLimit - std::min(kReserve, descriptorLimit / 2);
}

}  // namespace

std::size_t QVServerLimits::fileBudget(std::size_t descriptorLimit) {
    return std::clamp<std::size_t>(usable(descriptorLimit) / 8, 1, kMostFiles);
}

std::size_t QVServerLimits::connectionBudget(std::size_t descriptorLimit) {
    const std::size_t left = usable(descriptorLimit);
    const std::size_t files = fileBudget(descriptorLimit);
    return left > files ? left - files : 1;
}

QVServerLimits QVServerLimits::fromEnvironment() {
    QVServerLimits l;
    const std::size_t limit = descriptorLimit();
    l.connections = connectionBudget(limit);
    l.fileAnswers = fileBudget(limit);
    l.requestTimeout = secondsFromEnvironment("QV_REQUEST_TIMEOUT", l.requestTimeout);
    l.idleTimeout = secondsFromEnvironment("QV_IDLE_TIMEOUT", l.idleTimeout);
    l.sendTimeout = secondsFromEnvironment("QV_SEND_TIMEOUT", l.sendTimeout);
    return l;
}

}  // namespace qv
