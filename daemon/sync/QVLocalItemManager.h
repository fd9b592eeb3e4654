#pragma once
// The item database: the SQLite table "items", one connection, one serial queue. The first row
// of each identifier is also kept in memory, in step with the table (which stays the record),
// so that a device's request is answered without a statement.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon/sync/QVCacheItem.h"

namespace qv {

class QVLocalItemManager {
  public:
    using Callback = std::function<void(bool ok)>;

    static QVLocalItemManager& sharedManager();

    std::vector<std::shared_ptr<QVCacheItem>> fetchLocalCacheList();
    // The "size" column (the listed size) of every row that has one, by identifier.
    std::map<std::string, std::int64_t> fetchListedSizes();
    // How many rows have this status; 0 when the database cannot be read.
    std::int64_t countItemsWithStatus(std::int64_t status);
    void removeItem(const QVCacheItem& item, Callback callBack = nullptr);
    void removeAllItemsWithCallback(Callback callBack = nullptr);
    void addItem(const QVCacheItem& item, Callback callBack = nullptr);
    // The rows of one cycle, in one transaction: the rows of `removed` go (by identifier),
    // then a row is added for each of `added`, as removeItem and addItem do. False when the
    // transaction could not be committed: then nothing is changed.
    bool changeRows(const std::vector<const QVCacheItem*>& removed,
                    const std::vector<const QVCacheItem*>& added);
    enum class RowWrite { Written, NoRow, Failed };
    RowWrite updateItemStatus(const QVCacheItem& item);
    // The row "SELECT * FROM items WHERE id = ?" finds first, from memory; safe from any
    // thread. The row handed out is a snapshot: later writes make new ones.
    std::shared_ptr<const QVCacheItem> fetchItemWithId(const std::string& itemId);
    // The same look-up for the daemon's own checks, without the look-up's log line; tells a
    // missing row from a database that cannot be read.
    struct RowLookup {
        bool ok = false;
        std::shared_ptr<const QVCacheItem> row;  // none when there is no such row
    };
    RowLookup lookUpItem(const std::string& itemId);
    // The listed version each row was last written with, by identifier.
    std::map<std::string, QVItemVersion> fetchStoredVersions();
    static std::vector<std::shared_ptr<QVCacheItem>> filterLocalForItem(
        const std::string& itemId, const std::vector<std::shared_ptr<QVCacheItem>>& localList);
    // Re-points every row's path into the cache folder: path = folder + "/" + fileName
    // ("(null)" for none).
    void updateLocalItemVolumeLocation(const std::string& cacheFolderPath);
    // Points the rows whose path is a key at the key's value, in one transaction.
    void updateItemPaths(const std::map<std::string, std::string>& newPathByOldPath);
    // Whether the database was opened at set-up.
    bool hasDatabase() const;

    // Opens the database at `path` (tests); sharedManager() uses Paths::databaseFile().
    explicit QVLocalItemManager(const std::string& databasePath);
    ~QVLocalItemManager();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qv
