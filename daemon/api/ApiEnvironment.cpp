#include "daemon/api/ApiEnvironment.h"

#include <mutex>

#include "daemon/startup/QVUserDefaultsHelper.h"
#include "daemon/storage/QVDirectoryHelper.h"
#include "platform/AdaptiveMutex.h"
#include "platform/SettingsDomain.h"

namespace qv::api {

namespace {
AdaptiveMutex& environmentMutex() {
    static AdaptiveMutex m;
    return m;
}
std::optional<ApiEnvironment>& installed() {
    static std::optional<ApiEnvironment> e;
    return e;
}
}  // namespace

ApiEnvironment daemonApiEnvironment() {
    ApiEnvironment e;
    e.storedToken = []() -> std::optional<std::string> {
        // Looked up on each call, so a changed token is seen without building a new environment. A
        // value of another kind, such as a list, counts as no token.
        auto token = SettingsDomain::standard().get("token");
        // A number is sent as its text, as the settings store reads every other setting.
        if (!token || !(token->isString() || token->isInteger() || token->isReal()))
            return std::nullopt;
        return token->description();
    };
    e.cacheFolderPath = [] {
        return QVUserDefaultsHelper::sharedHelper().getQuorvaneCacheFolderPath();
    };
    e.setPermissions = [](const std::string& path, unsigned mode) {
        return QVDirectoryHelper().setPermissionsAttribute(path, mode);
    };
    return e;
}

ApiEnvironment currentApiEnvironment() {
    std::lock_guard lock(environmentMutex());
    if (installed()) return *installed();
    return daemonApiEnvironment();
}

void setApiEnvironment(std::optional<ApiEnvironment> environment) {
    std::lock_guard lock(environmentMutex());
    installed() = std::move(environment);
}

}  // namespace qv::api
