#include "daemon/sync/QVCacheItemModel.h"

#include <fmt/printf.h>

#include "daemon/api/QVApiRequest.h"
#include "daemon/sync/QVSyncServices.h"
#include "platform/Log.h"

namespace qv {

namespace {

// Every item call is version 3 and never answered from the response cache.
QVApiRequest itemRequest(QVApiRequestMethod method, std::string endpoint,
                         std::optional<Dict> parameters, bool includeToken) {
    return QVApiRequest::build([&](QVApiRequestBuilder& b) {
        b.method = method;
        b.endpoint = std::move(endpoint);
        b.parameters = std::move(parameters);
        b.version = "3";
        b.enableCaching = false;
        b.includeToken = includeToken;
    });
}

// The "items" array of the answer; any other answer holds no items.
std::vector<std::shared_ptr<QVCacheItem>> readItems(const std::optional<nlohmann::json>& answer) {
    std::vector<std::shared_ptr<QVCacheItem>> list;
    if (!answer || !answer->is_object()) return list;
    auto it = answer->find("items");
    if (it == answer->end() || !it->is_array()) return list;
    for (const auto& element : *it) {
        try {
            list.push_back(std::make_shared<QVCacheItem>(QVCacheItem::initWithDictionary(element)));
        } catch (const std::exception&) {
            // An element that cannot make a record is skipped.
        }
    }
    return list;
}

}  // namespace

void QVCacheItemModel::getAvailableItems(ListBlock block) {
    auto request = itemRequest(QVApiRequestMethod::GET, "caching/items", std::nullopt, false);
    QVSyncServices::current().execute(
        request,
        [block](const std::optional<nlohmann::json>& answer) { block(true, readItems(answer)); },
        [block](const QVFailureDictionary& failure) {
            log("🚨 getAvailableItems error: {}", failure.description());
            block(false, {});
        });
}

void QVCacheItemModel::updateItemStatus(const std::string& itemId, const std::string& status,
                                        double progress, BoolBlock block) {
    // The identifier is one path segment, so it can never name another endpoint.
    Dict parameters{{"status", status}, {"percentage", fmt::sprintf("%.2lf", progress)}};
    auto request =
        itemRequest(QVApiRequestMethod::POST, "caching/items/" + percentEncodePathSegment(itemId),
                    std::move(parameters), false);
    QVSyncServices::current().execute(
        request, [block](const std::optional<nlohmann::json>&) { block(true); },
        [block](const QVFailureDictionary& failure) {
            log("🚨 updateItemStatus error: {}", failure.description());
            block(false);
        });
}

void QVCacheItemModel::resetWithBlock(BoolBlock block) {
    auto request = itemRequest(QVApiRequestMethod::POST, "caching/reset", std::nullopt, true);
    QVSyncServices::current().execute(
        request, [block](const std::optional<nlohmann::json>&) { block(true); },
        [block](const QVFailureDictionary& failure) {
            log("🚨 resetWithBlock error: {}", failure.description());
            block(false);
        });
}

}  // namespace qv
