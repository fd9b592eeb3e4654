/*
 * Answers from a mutex-guarded shared pointer or, while that is empty, from the API, whose answer
 * fills it. Callers share ownership of a const object, so a purge takes nothing away from a block
 * still using it. Calls made while the cache is empty each send their own request.
 */
#include "daemon/account/QVSettingsManager.h"

#include "daemon/api/QVApiRequest.h"
#include "daemon/startup/QVFoundation.h"
#include "platform/Log.h"

namespace qv::account {

QVSettingsManager& QVSettingsManager::sharedManager() {
    static QVSettingsManager* manager = new QVSettingsManager();  // lives for the process
    return *manager;
}

void QVSettingsManager::settings(Block block) {
    std::shared_ptr<const QVSettings> cached;
    {
        // Copied under the lock but used after it, so the block may itself call settings or
        // purgeCache without a deadlock.
        std::lock_guard lock(mutex_);
        cached = cached_;
    }
    if (cached) {
        block(true, cached, true);
        return;
    }
    std::string product = QVFoundation::getApiProductIdentifier().value_or("(null)");
    QVApiRequest request = QVApiRequest::build([&](QVApiRequestBuilder& b) {
        b.method = QVApiRequestMethod::GET;
        b.endpoint = "login/settings/" + percentEncodePathSegment(product);
        b.version = "3";
        b.enableCaching = false;
    });
    auto shared = std::make_shared<Block>(std::move(block));
    std::weak_ptr<Lifetime> alive = lifetime_;
    api_->execute(
        request,
        [this, alive, shared](const std::optional<nlohmann::json>& answer) {
            // An answer without a body is read as an empty object and still counts as a success.
            nlohmann::json body = answer.value_or(nlohmann::json::object());
            auto fresh = std::make_shared<const QVSettings>(QVSettings::initWithDictionary(body));
            if (!alive.expired()) {
                std::lock_guard lock(mutex_);
                cached_ = fresh;
            }
            log("REsponse: {}", body.dump());
            (*shared)(true, fresh, false);
        },
        [shared](const QVFailureDictionary& failure) {
            log("ERror: {}", failure.description());
            (*shared)(false, nullptr, false);
        });
}

void QVSettingsManager::purgeCache() {
    std::lock_guard lock(mutex_);
    cached_.reset();
}

}  // namespace qv::account
