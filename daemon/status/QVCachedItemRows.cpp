#include "daemon/status/QVCachedItemRows.h"

#include <sys/stat.h>

#include <cmath>

#include "daemon/sync/QVLocalItemManager.h"
#include "daemon/sync/QVQueueOperation.h"

namespace qv {

namespace {

std::optional<std::int64_t> listedSize(const std::optional<Value>& size) {
    if (!size) return std::nullopt;
    // The list may give the size as text; its leading digits are the number.
    if (size->isString()) return size->integerValue();
    if (!size->isNumber()) return std::nullopt;
    double d = size->doubleValue();
    if (!std::isfinite(d)) return std::nullopt;
    return static_cast<std::int64_t>(d);
}

std::int64_t bytesOnDisk(const std::string& path) {
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return static_cast<std::int64_t>(st.st_size);
}

}  // namespace

CachedItemList cachedItemRows(const std::vector<std::shared_ptr<QVCacheItem>>& items,
                              const std::map<std::string, QVDownloadProgress>& downloads,
                              const std::map<std::string, QVServeCount>& served,
                              const std::map<std::string, std::int64_t>& storedSizes) {
    CachedItemList rows;
    rows.reserve(items.size());
    for (const auto& item : items) {
        CachedItemRow row;
        row.identifier = item->itemId().value_or("");
        row.fileName = item->fileName().value_or("");
        row.status = item->status;
        row.statusText = item->getStatusString().value_or("");
        row.listedSize = listedSize(item->itemSize);
        if (auto size = storedSizes.find(row.identifier);
            !row.listedSize && size != storedSizes.end())
            row.listedSize = size->second;
        row.path = item->filePath().value_or("");
        row.bytesOnDisk = bytesOnDisk(row.path);
        if (auto d = downloads.find(row.identifier); d != downloads.end()) {
            row.downloading = true;
            row.progress = d->second.fraction;
            // A row whose download is under way has no size stored yet.
            if (!row.listedSize) row.listedSize = d->second.listedSize;
        }
        if (auto s = served.find(row.identifier); s != served.end()) {
            row.requests = s->second.requests;
            row.bytesServed = s->second.bytes;
            if (s->second.lastServed)
                row.lastServed =
                    std::chrono::duration<double>(s->second.lastServed->time_since_epoch()).count();
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

CachedItemList currentCachedItemRows() {
    auto& manager = QVLocalItemManager::sharedManager();
    // A row read back carries no size of its own; the stored one is the listed size. The rows
    // are read first: a row that reads as ended then has its size stored already (the two are
    // written together), which reading them as arguments, in no set order, did not ensure.
    auto items = manager.fetchLocalCacheList();
    auto downloads = QVQueueOperation::downloadsUnderWay();
    auto sizes = manager.fetchListedSizes();
    return cachedItemRows(items, downloads, QVServeStatistics::shared().counts(), sizes);
}

QVCacheFigures cacheFigures(const CachedItemList& rows) {
    QVCacheFigures figures;
    for (const auto& row : rows) {
        ++figures
              .itemsByStatus[row.statusText.empty() ? std::to_string(row.status) : row.statusText];
        if (row.status == kQVCacheItemSuccess) figures.bytesCached += row.bytesOnDisk;
        if (row.downloading) ++figures.downloadsUnderWay;
    }
    return figures;
}

}  // namespace qv
