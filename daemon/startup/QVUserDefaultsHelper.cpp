#include "daemon/startup/QVUserDefaultsHelper.h"

#include <algorithm>

#include <openssl/evp.h>

#include "daemon/storage/QVVolume.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/SettingsDomain.h"
#include "shared/SettingsKeys.h"

namespace qv {

namespace {

namespace keys = settings;

constexpr long kDefaultPort = keys::kPort.defaultNumber;
constexpr long kHighestPort = 65535;
constexpr unsigned kPrivateFolderMode = 0700;

std::optional<Value> setting(const Dict& domain, std::string_view key) {
    auto it = domain.find(std::string(key));
    if (it == domain.end()) return std::nullopt;
    return it->second;
}

std::optional<Value> stored(const keys::Key& key) {
    return SettingsDomain::standard().get(std::string(key.name));
}

// The snapshot records only a digest of the token, so the file never holds the token.
std::string sha256Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xf];
    }
    return out;
}

}  // namespace

QVUserDefaultsHelper& QVUserDefaultsHelper::sharedHelper() {
    static auto* helper = new QVUserDefaultsHelper();  // lives for the process
    return *helper;
}

QVUserDefaultsHelper::QVUserDefaultsHelper() {
    // Never removed: the helper lives as long as the process.
    NotificationCenter::defaultCenter().addObserver(
        kUserDefaultsDidChangeNotification,
        [this](const std::string&, const Value&) { configurationChange(); });
}

bool QVUserDefaultsHelper::isEnabled() const {
    auto v = stored(keys::kEnable);
    return v && v->boolValue();
}

bool QVUserDefaultsHelper::isSessionValid() const {
    return stored(keys::kToken).has_value();
}

long QVUserDefaultsHelper::getPortConfigured() const {
    auto v = stored(keys::kPort);
    const std::int64_t port = v ? v->integerValue() : 0;
    if (port == 0) return kDefaultPort;
    // A port outside the TCP range would be cut to 16 bits and listened on elsewhere.
    if (port < 1 || port > kHighestPort) {
        log("🚨 The port {} is outside 1-{}; the content server uses {}", v->description(),
            kHighestPort, kDefaultPort);
        return kDefaultPort;
    }
    return static_cast<long>(port);
}

std::int64_t QVUserDefaultsHelper::getDownloadRateLimit() const {
    auto v = stored(keys::kDownloadRateLimit);
    if (!v || !(v->isInteger() || v->isReal() || v->isString())) return 0;
    return std::max<std::int64_t>(0, v->integerValue());
}

std::string QVUserDefaultsHelper::getVolumePath() const {
    return describe(stored(keys::kVolume));
}

std::optional<std::string> QVUserDefaultsHelper::getVolumeSetting() const {
    auto volume = stored(keys::kVolume);
    if (!volume) return std::nullopt;
    return volume->description();
}

std::optional<std::string> QVUserDefaultsHelper::checkCacheVolume() const {
    return QVVolume::checkCacheVolume(getVolumeSetting());
}

std::string QVUserDefaultsHelper::getQuorvaneCacheFolderName() {
    return "CacheItems";
}

std::string QVUserDefaultsHelper::formatPathWithCacheFolder(
    const std::optional<std::string>& volumePath) {
    std::string volume = volumePath.value_or("(null)");
    // An empty volume has no last character to test; it gives the bare folder name.
    if (volume.empty() || volume.back() == '/') return volume + getQuorvaneCacheFolderName();
    return volume + "/" + getQuorvaneCacheFolderName();
}

std::string QVUserDefaultsHelper::getQuorvaneCacheFolderPath() const {
    std::string path = formatPathWithCacheFolder(getVolumePath());
    // Without a usable volume the folder would land under the working folder or on the disk
    // below an unmounted volume; the path is answered all the same, and its use fails.
    if (!cacheFolderStopped_ && !checkCacheVolume() && !directoryHelper_.fileDoesExist(path)) {
        // Failures are logged by the helper and not acted upon; the caller's later file
        // operations fail in their turn.
        directoryHelper_.createDirectory(path);
        directoryHelper_.setPermissionsAttribute(path, kPrivateFolderMode);
    }
    return path;
}

std::optional<Value> QVUserDefaultsHelper::getTimeSlot() const {
    return stored(keys::kTime);
}

void QVUserDefaultsHelper::setDefaultsWithDict(const Dict& dict) {
    SettingsDomain& domain = SettingsDomain::standard();
    for (const auto& key : keys::kAll) {
        if (!key.deployed) continue;
        const std::string name(key.name);
        auto v = setting(dict, name);
        if (key.type == keys::Type::boolean) {
            domain.set(name, Value(v && v->boolValue()));
        } else if (v) {
            domain.set(name, *v);
        } else {
            domain.remove(name);
        }
    }
}

void QVUserDefaultsHelper::resetUserDefaults() {
    SettingsDomain& domain = SettingsDomain::standard();
    for (const auto& key : keys::kAll) {
        if (!key.deployed) continue;
        if (key.type == keys::Type::boolean) {
            domain.set(std::string(key.name), Value(false));
        } else {
            domain.remove(std::string(key.name));
        }
    }
}

Dict QVUserDefaultsHelper::getDefaultValuesAsDict() const {
    // One reading of the domain, so the entries describe one version of the settings.
    Dict domain = SettingsDomain::standard().read();
    auto enable = setting(domain, keys::kEnable.name);
    auto token = setting(domain, keys::kToken.name);
    Dict snapshot{
        {std::string(keys::kEnable.name), Value(enable && enable->boolValue())},
        {std::string(keys::kVolume.name), Value(describe(setting(domain, keys::kVolume.name)))},
        {std::string(keys::kToken.name),
         Value(token ? sha256Hex(token->description()) : std::string("(null)"))},
    };
    if (auto port = setting(domain, keys::kPort.name))
        snapshot[std::string(keys::kPort.name)] = *port;
    return snapshot;
}

void QVUserDefaultsHelper::writeDefaultValues() const {
    QVDirectoryHelper().writeToFile(Paths::supportFolder(), Paths::snapshotFile(),
                                    Value(getDefaultValuesAsDict()));
}

}  // namespace qv
