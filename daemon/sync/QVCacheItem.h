#pragma once
// The record of one content item.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/Value.h"

namespace qv::sqlite {
class Row;
}

namespace qv {

using QVCacheItemStatus = std::int64_t;
inline constexpr QVCacheItemStatus kQVCacheItemWaiting = 0;
inline constexpr QVCacheItemStatus kQVCacheItemQueue = 1;
inline constexpr QVCacheItemStatus kQVCacheItemInProgress = 2;
inline constexpr QVCacheItemStatus kQVCacheItemSuccess = 3;
inline constexpr QVCacheItemStatus kQVCacheItemFail = 4;

// The listed size and modification time of an item, as numbers: a cached file whose row was
// written with another version than the list gives now is fetched again.
struct QVItemVersion {
    std::optional<double> size;
    std::optional<double> lastModified;  // seconds since 1970
    bool operator==(const QVItemVersion&) const = default;
};

class QVCacheItem {
  public:
    QVCacheItem() = default;
    // From an item object of the item list; throws when the object cannot make a record.
    static QVCacheItem initWithDictionary(const nlohmann::json& dict);
    // From the current row of a "SELECT * FROM items" statement.
    static QVCacheItem initWithResultSet(const sqlite::Row& row);

    // Atomic accessors (read and written from several threads).
    std::optional<std::string> itemId() const;
    void setItemId(std::optional<std::string> v);
    std::optional<std::string> fileName() const;
    void setFileName(std::optional<std::string> v);
    std::optional<Date> lastModified() const;
    void setLastModified(std::optional<Date> v);
    std::optional<std::string> filePath() const;
    void setFilePath(std::optional<std::string> v);

    // Plain fields, used from one thread at a time.
    std::optional<Value> itemSize;  // as the API gave it
    std::optional<double> downloadedSize;
    std::optional<std::string> URL;
    QVCacheItemStatus status = kQVCacheItemWaiting;

    std::optional<std::string> getFileName() const;
    std::optional<std::string> getStatusString() const;
    double getDownloadedPercent() const;
    // The version as the list gave it (its size and modification time).
    QVItemVersion listedVersion() const;
    void updateDownloadSize();
    std::string readableDownloadPercent() const;
    std::string readableItemSize() const;
    bool isBusy() const;
    Dict itemAsDict() const;
    std::string description() const;

    QVCacheItem(const QVCacheItem& o);
    QVCacheItem& operator=(const QVCacheItem& o);

  private:
    mutable std::mutex mutex_;
    std::optional<std::string> itemId_;
    std::optional<std::string> fileName_;
    std::optional<Date> lastModified_;
    std::optional<std::string> filePath_;
};

}  // namespace qv
