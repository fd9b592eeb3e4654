// Weak stand-ins for settings and directory functions that other parts of the daemon
// provide; the tests here replace them through ApiEnvironment, so these never run. When
// the real definitions are linked they take precedence.
#include <cstdlib>

#include "daemon/startup/QVUserDefaultsHelper.h"
#include "daemon/storage/QVDirectoryHelper.h"
#include "platform/SettingsDomain.h"

namespace qv {

__attribute__((weak)) SettingsDomain& SettingsDomain::standard() {
    std::abort();
}
__attribute__((weak)) std::optional<Value> SettingsDomain::get(const std::string&) const {
    std::abort();
}
__attribute__((weak)) QVUserDefaultsHelper& QVUserDefaultsHelper::sharedHelper() {
    std::abort();
}
__attribute__((weak)) std::string QVUserDefaultsHelper::getQuorvaneCacheFolderPath() const {
    std::abort();
}
__attribute__((weak)) bool QVDirectoryHelper::setPermissionsAttribute(const std::string&,
                                                                      unsigned) const {
    std::abort();
}

}  // namespace qv
