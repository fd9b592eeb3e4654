#pragma once
// The item database as administrators see it: each row with its download under way and its
// serving counts, and the totals the metrics endpoint shows.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/status/QVMetrics.h"
#include "daemon/status/QVServeStatistics.h"
#include "daemon/sync/QVCacheItem.h"
#include "daemon/sync/QVQueueOperation.h"
#include "shared/QVCacheDaemonProtocol.h"

namespace qv {

// Joins the rows with the downloads under way and the serving counts.
// Bytes on disk are read from each row's file as it is now. A row without a size of its own
// takes the one stored for its identifier in `storedSizes`.
CachedItemList cachedItemRows(const std::vector<std::shared_ptr<QVCacheItem>>& items,
                              const std::map<std::string, QVDownloadProgress>& downloads,
                              const std::map<std::string, QVServeCount>& served,
                              const std::map<std::string, std::int64_t>& storedSizes = {});

// The rows of the item database of this process, joined as above.
CachedItemList currentCachedItemRows();

// Rows by status text, bytes on disk of the cached ones, downloads under way.
QVCacheFigures cacheFigures(const CachedItemList& rows);

}  // namespace qv
