// Fuzzes the reading of the management API's item list: the answer is parsed as JSON and
// every element of "items" is made into a record the way the list call does, then every
// reading of the record is taken. Nothing may crash; a record's file name never names a
// folder outside its own.

#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "daemon/sync/QVCacheItem.h"

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void readRecord(const qv::QVCacheItem& item) {
    (void)item.getStatusString();
    (void)item.getDownloadedPercent();
    (void)item.readableDownloadPercent();
    (void)item.readableItemSize();
    (void)item.isBusy();
    (void)item.itemAsDict();
    (void)item.description();
    auto name = item.getFileName();
    check(name == item.fileName());
    if (name && *name != "/") check(name->find('/') == std::string::npos);
    qv::QVCacheItem copy(item);
    check(copy.itemId() == item.itemId());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto answer = nlohmann::json::parse(data, data + size, nullptr, false);
    if (answer.is_discarded() || !answer.is_object()) return 0;
    auto it = answer.find("items");
    if (it == answer.end() || !it->is_array()) return 0;
    for (const auto& element : *it) {
        try {
            readRecord(qv::QVCacheItem::initWithDictionary(element));
        } catch (const std::exception&) {
            // An element that cannot make a record is skipped by the list call as well.
        }
    }
    return 0;
}
