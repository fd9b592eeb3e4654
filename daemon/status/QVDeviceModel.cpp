/*
 * Reads the local address and the cache volume's sizes, turns the sizes into decimal text and
 * posts all three through the context's executor. Two callbacks reduce the outcome to a bool for
 * the caller.
 */
#include "daemon/status/QVDeviceModel.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "daemon/status/QVNetworkHelper.h"
#include "daemon/storage/QVVolume.h"
#include "platform/Log.h"

namespace qv {

QVDeviceModel::QVDeviceModel(QVCheckInContext context) : context_(std::move(context)) {}

std::string QVDeviceModel::byteCountText(double bytes) {
    // NaN would fail both comparisons below and reach the cast; infinities end here too.
    if (!std::isfinite(bytes)) return "0";
    // Clamp before converting: a double beyond the 64-bit range has no defined conversion.
    constexpr double kMax = 9223372036854775807.0;  // rounds to 2^63
    // kMax is one above the largest int64, so 2^63 itself must be caught: it gives
    // "9223372036854775807".
    if (bytes >= kMax) return fmt::format("{}", std::numeric_limits<std::int64_t>::max());
    if (bytes <= -kMax) return fmt::format("{}", std::numeric_limits<std::int64_t>::min());
    return fmt::format("{}", static_cast<std::int64_t>(bytes));
}

void QVDeviceModel::updateLocalInfo(Completion block) {
    const std::string address = QVNetworkHelper(context_).currentIpAddress();
    const QVVolume volume;
    Dict parameters{
        {"internalIpAddress", Value(address)},
        {"totalStorageCapacity", Value(byteCountText(volume.maxSize))},
        {"availableStorageCapacity", Value(byteCountText(volume.getRemainingSpace()))},
    };
    QVApiRequest request = QVApiRequest::build([&](QVApiRequestBuilder& b) {
        b.endpoint = "caching/ping";
        b.method = QVApiRequestMethod::POST;
        b.version = "3";
        b.parameters = std::move(parameters);
        b.enableCaching = false;
        b.includeToken = false;
    });

    // Both callbacks copy `block` and capture nothing of this object, so they stay valid after the
    // temporary model in sendUpdate is gone.
    auto success = [block](const std::optional<nlohmann::json>&) {
        if (block) block(true);
    };
    auto failure = [block](const QVFailureDictionary& failure) {
        log("🚨 updateLocalInfo error: {}", failure.description());
        if (block) block(false);
    };
    context_.api->execute(request, success, failure);
}

}  // namespace qv
