/*
 * Keeps the last status code under one settings key, so a later read returns it, or 0 when nothing
 * is stored.
 */
#include "daemon/status/QVGlobalStatusHelper.h"

#include "platform/SettingsDomain.h"

namespace qv {

void QVGlobalStatusHelper::storeStatus(std::int64_t code) const {
    SettingsDomain::standard().set("status", Value(static_cast<long long>(code)));
}

std::int64_t QVGlobalStatusHelper::getPreviousStatus() const {
    auto stored = SettingsDomain::standard().get("status");
    return stored ? stored->integerValue() : 0;
}

}  // namespace qv
