#include "daemon/sync/QVCacheItemModel.h"

#include <cmath>

#include <fmt/printf.h>

#include "daemon/api/QVApiRequest.h"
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

// The records of the "items" array of the answer; none when the answer is not an object
// with such an array or an element cannot make a record. A damaged list is refused whole:
// read as a shorter list it would remove every item it failed to name.
std::optional<std::vector<std::shared_ptr<QVCacheItem>>> readItems(
    const std::optional<nlohmann::json>& answer) {
    if (!answer || !answer->is_object()) return std::nullopt;
    auto it = answer->find("items");
    if (it == answer->end() || !it->is_array()) return std::nullopt;
    std::vector<std::shared_ptr<QVCacheItem>> list;
    list.reserve(it->size());
    for (const auto& element : *it) {
        try {
            list.push_back(std::make_shared<QVCacheItem>(QVCacheItem::initWithDictionary(element)));
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }
    return list;
}

}  // namespace

void QVCacheItemModel::getAvailableItems(ListBlock block) {
    auto request = itemRequest(QVApiRequestMethod::GET, "caching/items", std::nullopt, false);
    api_->execute(
        request,
        [block](const std::optional<nlohmann::json>& answer) {
            auto items = readItems(answer);
            if (!items) {
                log("🚨 getAvailableItems error: the answer holds no readable item list");
                return block(false, {});
            }
            block(true, std::move(*items));
        },
        [block](const QVFailureDictionary& failure) {
            log("🚨 getAvailableItems error: {}", failure.description());
            block(false, {});
        });
}

void QVCacheItemModel::updateItemStatus(const std::string& itemId, const std::string& status,
                                        double progress, BoolBlock block) {
    // The identifier is one path segment, so it can never name another endpoint.
    // A zero size divided by itself is a NaN with its sign bit set, which would print as
    // "-nan"; the text is "nan" whatever the sign.
    const std::string percentage =
        std::isnan(progress) ? std::string("nan") : fmt::sprintf("%.2lf", progress);
    Dict parameters{{"status", status}, {"percentage", percentage}};
    auto request =
        itemRequest(QVApiRequestMethod::POST, "caching/items/" + percentEncodePathSegment(itemId),
                    std::move(parameters), false);
    api_->execute(
        request, [block](const std::optional<nlohmann::json>&) { block(true); },
        [block](const QVFailureDictionary& failure) {
            log("🚨 updateItemStatus error: {}", failure.description());
            block(false);
        });
}

void QVCacheItemModel::resetWithBlock(BoolBlock block) {
    auto request = itemRequest(QVApiRequestMethod::POST, "caching/reset", std::nullopt, true);
    api_->execute(
        request, [block](const std::optional<nlohmann::json>&) { block(true); },
        [block](const QVFailureDictionary& failure) {
            log("🚨 resetWithBlock error: {}", failure.description());
            block(false);
        });
}

}  // namespace qv
