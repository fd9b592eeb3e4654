#pragma once
// The decisions of one synchronisation cycle, made from the item list and the local rows
// without touching anything, in time linear in the sizes of both.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/sync/QVCacheItem.h"

namespace qv {

struct QVSyncDecision {
    enum class Kind {
        Remove,      // a local row the list no longer holds
        Download,    // a listed item without a row
        Redownload,  // a listed item whose row is not cached with its file, or whose
                     // cached file is of another version than the list gives now
        Cached,      // a listed item cached with its file: left alone
        Busy,        // a listed item whose download is under way: left alone
        Relisted,    // a listed item without a row whose download is under way (dropped
                     // and listed again): it gets its row back for the outcome to land in
    };
    Kind kind;
    // The local record for Remove and Cached, the listed one otherwise.
    std::shared_ptr<QVCacheItem> item;
    // The file name in the cache folder for Download, Redownload and Relisted.
    std::optional<std::string> fileName;

    bool operator==(const QVSyncDecision& o) const {
        return kind == o.kind && item == o.item && fileName == o.fileName;
    }
};

struct QVSyncPlan {
    std::vector<QVSyncDecision> removals;  // in local order
    std::vector<QVSyncDecision> listed;    // one per listed item, in list order
};

// `storedVersions` holds the listed version each row was written with (a row missing from
// it counts as current), `isDownloading` answers for an identifier, `fileExists` for a
// cached row's path.
QVSyncPlan planSync(const std::vector<std::shared_ptr<QVCacheItem>>& remoteItems,
                    const std::vector<std::shared_ptr<QVCacheItem>>& localItems,
                    const std::map<std::string, QVItemVersion>& storedVersions,
                    const std::function<bool(const std::string& itemId)>& isDownloading,
                    const std::function<bool(const std::string& path)>& fileExists);

// A name for an item's file that no other item in the cache folder holds: the listed name
// when free, else the name behind the item's (encoded) identifier.
std::string uniqueFileName(const std::string& name, const std::string& itemId,
                           const std::function<bool(const std::string& candidate)>& isTaken);

}  // namespace qv
