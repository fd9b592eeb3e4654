#include "daemon/storage/QVVolume.h"

#include <fmt/format.h>

#include <sys/stat.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include "daemon/startup/QVUserDefaultsHelper.h"
#include "daemon/storage/QVDirectoryHelper.h"
#include "platform/FileSystemStats.h"
#include "platform/Log.h"

namespace qv {

QVVolume::QVVolume() : path(QVUserDefaultsHelper::sharedHelper().getVolumePath()) {
    // No existence test and no report: a volume that cannot be queried has zero sizes.
    FileSystemStats stats;
    std::string error;
    if (fileSystemStats(path, stats, error)) {
        availableSpace = stats.freeBytes;
        maxSize = stats.totalBytes;
    }
}

QVVolume QVVolume::initWithPath(const std::string& path) {
    QVVolume v{NoRead{}};
    v.name = "Name";
    v.path = path;
    QVDirectoryHelper helper;
    v.availableSpace = helper.getAvailableSpace(path);
    v.maxSize = helper.getMaxSize(path);
    return v;
}

double QVVolume::getUsedSpace() const {
    return maxSize - availableSpace;
}
double QVVolume::getRemainingSpace() const {
    return maxSize - getUsedSpace();
}
double QVVolume::getUsagePercent() const {
    return getUsedSpace() / maxSize * 100;
}

std::string QVVolume::getReadablePercent() const {
    double percent = getUsagePercent();
    // 0/0 is a negative NaN here; the text is the plain "nan" either way.
    if (std::isnan(percent)) return "nan%";
    return fmt::format("{:.0f}{}", percent, "%");
}

std::string QVVolume::getCacheFolderPath() const {
    return fmt::format("{}/{}", path, QVUserDefaultsHelper::getQuorvaneCacheFolderName());
}

std::string QVVolume::bytesToString(double c) {
    // The bounds carry an extra 24 bytes each; a count on a bound belongs to the lower unit.
    if (c < 1024) return fmt::format("{:.1f} B", c);
    if (c >= 1024 && c <= 1000024) return fmt::format("{:.1f} KB", c / 1024);
    if (c >= 1000024 && c <= 1000000024) return fmt::format("{:.1f} MB", c / 1000024);
    if (c >= 1000000024 && c <= 1000000000024) return fmt::format("{:.1f} GB", c / 1000000024);
    if (c >= 1000000000024 && c <= 1000000000000024) {
        return fmt::format("{:.1f} TB", c / 1000000000024);
    }
    if (c > 1000000000000024) return fmt::format("{:.1f} PB", c / 1000000000000024);
    return "Error";
}

Dict QVVolume::getVolumeInfoAsDict() const {
    // The entries in their fixed order; the list ends at the first missing value (an empty
    // name or path), as later entries are never reached.
    const std::pair<const char*, Value> entries[] = {
        {"name", name.empty() ? Value() : Value(name)},
        {"path", path.empty() ? Value() : Value(path)},
        {"availableSpace", Value(availableSpace)},
        {"maxSize", Value(maxSize)},
        {"usedSpace", Value(bytesToString(getUsedSpace()))},
        {"remainingSpace", Value(bytesToString(getRemainingSpace()))},
        {"readablePercent", Value(getReadablePercent())},
        {"usagePercent", Value(getUsagePercent())},
    };
    Dict info;
    for (const auto& [key, value] : entries) {
        if (value.isNull()) break;
        info[key] = value;
    }
    return info;
}

std::optional<std::string> QVVolume::cacheVolumeProblem(const std::optional<std::string>& path) {
    if (!path) return "the setting \"volume\" is missing";
    if (path->empty()) return "the setting \"volume\" is empty";
    // A relative path would put the cache under whatever folder the daemon was started in.
    if (path->front() != '/') return "the path is not absolute";
    struct stat st {};
    if (::stat(path->c_str(), &st) != 0) return std::string(std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return "it is not a folder";
    return std::nullopt;
}

std::optional<std::string> QVVolume::checkCacheVolume(const std::optional<std::string>& path) {
    static std::mutex mutex;
    static std::optional<std::string> lastLogged;
    auto problem = cacheVolumeProblem(path);
    // Every cycle, status check and download asks; the log says it once.
    const std::string line = problem
                                 ? fmt::format(
                                       "🚨 The cache volume \"{}\" cannot be used: {}. Nothing is "
                                       "downloaded until it can.",
                                       path.value_or("(null)"), *problem)
                                 : std::string();
    std::lock_guard lock(mutex);
    if (!problem) {
        lastLogged.reset();
    } else if (lastLogged != line) {
        qv::log("{}", line);
        lastLogged = line;
    }
    return problem;
}

}  // namespace qv
