/*
 * Builds the record of a content item either from the API's item list or from a database row, and
 * turns it back into texts and a dictionary for display. The list supplies size, URL and date, and
 * the file name is derived from the URL; a row supplies the stored name, path and status but
 * neither size nor URL. Id, name, date and path sit behind a mutex, while the remaining fields
 * rely on the caller using them from one thread at a time.
 */
#include "daemon/sync/QVCacheItem.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>
#include <fmt/printf.h>
#include <boost/url/parse.hpp>

#include "platform/Scheduler.h"
#include "platform/Sqlite.h"

namespace qv {

namespace {

// Reads one to `maxDigits` decimal digits at `pos`; answers false when none is there.
bool readNumber(const std::string& s, std::size_t& pos, std::size_t minDigits,
                std::size_t maxDigits, int& out) {
    // On failure `out` is left alone, but `pos` has already moved past the digits read. The digit
    // limit also keeps `n` small: the callers here ask for four at most.
    std::size_t start = pos;
    int n = 0;
    while (pos < s.size() && pos - start < maxDigits &&
           std::isdigit(static_cast<unsigned char>(s[pos]))) {
        n = n * 10 + (s[pos] - '0');
        ++pos;
    }
    if (pos - start < minDigits) return false;
    out = n;
    return true;
}

bool expect(const std::string& s, std::size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

// "yyyy-dd-MM HH:mm:ss" in the local time zone; none when the text does not match or
// names a day that does not exist (month 25, 31 April).
std::optional<Date> parseListDate(const std::string& text) {
    // The day comes before the month: "2024-31-01 08:05:00" is 31 January. The year needs exactly
    // four digits, the other fields take one or two. The chain stops at the first mismatch, so the
    // numbers are used only when all six were read, and text after the seconds is refused.
    std::size_t pos = 0;
    int year, day, month, hour, minute, second;
    if (!readNumber(text, pos, 4, 4, year) || !expect(text, pos, '-') ||
        !readNumber(text, pos, 1, 2, day) || !expect(text, pos, '-') ||
        !readNumber(text, pos, 1, 2, month) || !expect(text, pos, ' ') ||
        !readNumber(text, pos, 1, 2, hour) || !expect(text, pos, ':') ||
        !readNumber(text, pos, 1, 2, minute) || !expect(text, pos, ':') ||
        !readNumber(text, pos, 1, 2, second) || pos != text.size()) {
        return std::nullopt;
    }
    // No test for negative values is needed, as a minus sign is not a digit and already fails the
    // parse.
    if (month < 1 || month > 12 || day < 1 || hour > 23 || minute > 59 || second > 59) {
        return std::nullopt;
    }
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    // A negative value lets mktime work out whether daylight saving time applies on that date.
    tm.tm_isdst = -1;
    std::time_t t = std::mktime(&tm);
    // mktime moves an impossible day (30 February) into the next month: refuse it.
    if (tm.tm_mday != day || tm.tm_mon != month - 1 || tm.tm_year != year - 1900) {
        return std::nullopt;
    }
    return Date{static_cast<double>(t)};
}

// "%@" of a JSON value: texts as they are, numbers in decimal, none as "(null)".
std::string jsonAsText(const nlohmann::json* v) {
    // A missing key and a JSON null give the same text.
    if (!v || v->is_null()) return "(null)";
    if (v->is_string()) return v->get<std::string>();
    if (v->is_boolean()) return v->get<bool>() ? "1" : "0";
    if (v->is_number_integer()) return fmt::format("{}", v->get<std::int64_t>());
    if (v->is_number_unsigned()) return fmt::format("{}", v->get<std::uint64_t>());
    if (v->is_number_float()) return Value(v->get<double>()).description();
    return v->dump();
}

// The pointer refers into `dict` and is valid only as long as that object is left in place.
const nlohmann::json* member(const nlohmann::json& dict, const char* key) {
    auto it = dict.find(key);
    return it == dict.end() ? nullptr : &*it;
}

// A number as its double value; a text by its leading number, as a number object reads it.
double numberOf(const std::optional<Value>& v) {
    return v ? v->doubleValue() : 0;
}

}  // namespace

QVCacheItem::QVCacheItem(const QVCacheItem& o)
    : itemSize(o.itemSize), downloadedSize(o.downloadedSize), URL(o.URL), status(o.status) {
    // The mutex itself is not copied; the new record has its own. Locking the source here keeps
    // the four guarded fields consistent with one another.
    std::lock_guard lock(o.mutex_);
    itemId_ = o.itemId_;
    fileName_ = o.fileName_;
    lastModified_ = o.lastModified_;
    filePath_ = o.filePath_;
}

QVCacheItem& QVCacheItem::operator=(const QVCacheItem& o) {
    if (this == &o) return *this;
    // The source is copied, and its lock released, before this object's lock is taken. The two
    // mutexes are never held together, so a = b and b = a on two threads cannot deadlock.
    QVCacheItem copy(o);
    std::scoped_lock lock(mutex_);
    itemSize = std::move(copy.itemSize);
    downloadedSize = copy.downloadedSize;
    URL = std::move(copy.URL);
    status = copy.status;
    itemId_ = std::move(copy.itemId_);
    fileName_ = std::move(copy.fileName_);
    lastModified_ = copy.lastModified_;
    filePath_ = std::move(copy.filePath_);
    return *this;
}

QVCacheItem QVCacheItem::initWithDictionary(const nlohmann::json& dict) {
    if (!dict.is_object()) throw std::invalid_argument("item is not an object");
    QVCacheItem item;
    std::optional<Date> modified;
    if (auto* lm = member(dict, "lastModified"); lm && lm->is_string()) {
        // A date that cannot be parsed leaves the field empty and does not reject the item.
        modified = parseListDate(lm->get<std::string>());
    }
    item.setItemId(jsonAsText(member(dict, "id")));
    // A missing or null size leaves both size fields empty. Numbers and texts keep their kind; a
    // boolean, array or object throws.
    if (auto* size = member(dict, "size"); size && !size->is_null()) {
        if (size->is_number_integer()) {
            item.itemSize = Value(size->get<std::int64_t>());
        } else if (size->is_number()) {
            item.itemSize = Value(size->get<double>());
        } else if (size->is_string()) {
            item.itemSize = Value(size->get<std::string>());
        } else {
            throw std::invalid_argument("item size is not a number");
        }
        item.downloadedSize = item.itemSize->doubleValue();
    }
    item.setLastModified(modified);
    if (auto* path = member(dict, "filePath"); path && path->is_string()) {
        item.setFilePath(path->get<std::string>());
    }
    item.URL = jsonAsText(member(dict, "url"));
    // Must follow the assignment of URL, from which the name is taken.
    item.setFileName(item.getFileName());
    item.status = kQVCacheItemWaiting;
    return item;
}

QVCacheItem QVCacheItem::initWithResultSet(const sqlite::Row& row) {
    QVCacheItem item;
    item.setItemId(row.text("id"));
    item.setFileName(row.text("fileName"));
    item.setFilePath(row.text("path"));
    // The stored time is not read back: a row reads as modified now.
    item.setLastModified(Date::fromTimePoint(mainScheduler().now()));
    // A null status reads as 0, which is waiting.
    item.status = row.integer("status").value_or(0);
    return item;
}

std::optional<std::string> QVCacheItem::itemId() const {
    // The value is copied out under the lock, so a caller never sees a half-written text. Two
    // getter calls in a row are still two separate reads, and another thread may write in between.
    std::lock_guard lock(mutex_);
    return itemId_;
}
void QVCacheItem::setItemId(std::optional<std::string> v) {
    std::lock_guard lock(mutex_);
    itemId_ = std::move(v);
}
std::optional<std::string> QVCacheItem::fileName() const {
    std::lock_guard lock(mutex_);
    return fileName_;
}
void QVCacheItem::setFileName(std::optional<std::string> v) {
    std::lock_guard lock(mutex_);
    fileName_ = std::move(v);
}
std::optional<Date> QVCacheItem::lastModified() const {
    std::lock_guard lock(mutex_);
    return lastModified_;
}
void QVCacheItem::setLastModified(std::optional<Date> v) {
    std::lock_guard lock(mutex_);
    lastModified_ = v;
}
std::optional<std::string> QVCacheItem::filePath() const {
    std::lock_guard lock(mutex_);
    return filePath_;
}
void QVCacheItem::setFilePath(std::optional<std::string> v) {
    std::lock_guard lock(mutex_);
    filePath_ = std::move(v);
}

std::optional<std::string> QVCacheItem::getFileName() const {
    if (!URL || URL->empty()) return std::nullopt;
    // The parse only decides whether the text is a valid URI or relative reference; the name is
    // cut from the raw text, so percent escapes stay as they are.
    if (!boost::urls::parse_uri_reference(*URL)) return std::nullopt;
    // The last component the way a file path's is taken: trailing "/" ignored, a query
    // or fragment staying part of the name.
    std::string text = *URL;
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (text == "/") return text;
    auto slash = text.rfind('/');
    return slash == std::string::npos ? text : text.substr(slash + 1);
}

std::optional<std::string> QVCacheItem::getStatusString() const {
    switch (status) {
        case kQVCacheItemWaiting:
            return "waiting";
        case kQVCacheItemQueue:
            return "queue";
        case kQVCacheItemInProgress:
            return "inProgress";
        case kQVCacheItemSuccess:
            return "success";
        case kQVCacheItemFail:
            return "fail";
        // Reached by a number outside the five states, which a database row can carry since its
        // status is not checked on reading.
        default:
            return std::nullopt;
    }
}

double QVCacheItem::getDownloadedPercent() const {
    // An unknown downloaded size counts as 0. With 512 of 2048 bytes the result is 25.
    double downloaded = downloadedSize.value_or(0);
    return downloaded / numberOf(itemSize) * 100.0;
}

QVItemVersion QVCacheItem::listedVersion() const {
    QVItemVersion version;
    // An unknown size or time stays empty and does not become 0, so it compares equal only to
    // another unknown one.
    if (itemSize && !itemSize->isNull()) version.size = itemSize->doubleValue();
    if (auto modified = lastModified()) version.lastModified = modified->secondsSince1970;
    return version;
}

void QVCacheItem::updateDownloadSize() {
    auto path = filePath();
    struct stat st {};
    if (path && ::stat(path->c_str(), &st) == 0) {
        downloadedSize = static_cast<double>(st.st_size);
    } else {
        // Without a path or a readable file entry the old figure is dropped, so it cannot outlive
        // the file it described.
        downloadedSize.reset();
    }
}

std::string QVCacheItem::readableDownloadPercent() const {
    // Rounded to a whole number: 49.6 gives "50%".
    return fmt::sprintf("%.f%s", getDownloadedPercent(), "%");
}

std::string QVCacheItem::readableItemSize() const {
    return fmt::sprintf("%.02f GB", static_cast<double>(static_cast<float>(numberOf(itemSize))));
}

bool QVCacheItem::isBusy() const {
    return status == kQVCacheItemQueue || status == kQVCacheItemInProgress;
}

Dict QVCacheItem::itemAsDict() const {
    Dict d;
    auto id = itemId();
    d["id"] = id ? *id : std::string("(null)");
    auto name = fileName();
    // The dictionary ends at the first missing name or date: without a name only "id" is left,
    // without a date "id", "fileName" and "size". A missing id or path does not end it but is
    // written as "(null)".
    if (!name) return d;
    d["fileName"] = *name;
    // The size is given as text with six decimals: 1500 becomes "1500.000000".
    d["size"] = fmt::sprintf("%f", static_cast<double>(static_cast<float>(numberOf(itemSize))));
    auto modified = lastModified();
    if (!modified) return d;
    d["lastModified"] = *modified;
    auto path = filePath();
    d["filePath"] = path ? *path : std::string("(null)");
    d["status"] = Value(static_cast<long long>(status));
    return d;
}

std::string QVCacheItem::description() const {
    auto statusText = getStatusString();
    return fmt::format("<QVCacheItem> {}, status: {}", Value(itemAsDict()).description(),
                       statusText ? *statusText : std::string("(null)"));
}

}  // namespace qv
