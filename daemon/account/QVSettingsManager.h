#pragma once
// The organisation's feature settings, fetched once and then answered from memory.

#include <functional>
#include <memory>
#include <mutex>

#include "daemon/account/QVSettings.h"
#include "daemon/api/QVApiExecutor.h"

namespace qv::account {

class QVSettingsManager {
  public:
    // Receives whether settings are known, the settings, and whether they came from the cache.
    using Block = std::function<void(bool success, std::shared_ptr<const QVSettings> settings,
                                     bool fromCache)>;

    static QVSettingsManager& sharedManager();
    explicit QVSettingsManager(QVApiExecutor& api = QVApiExecutor::transport()) : api_(&api) {}

    // Cached settings are handed to the block at once, on this thread; otherwise
    // GET "login/settings/<product>" is sent and a success is cached.
    void settings(Block block);
    // Forgets the cached settings, so that the next call asks again.
    void purgeCache();

  private:
    struct Lifetime {};

    QVApiExecutor* api_;

    std::mutex mutex_;
    std::shared_ptr<const QVSettings> cached_;
    // Answers that arrive after the manager is gone find this expired.
    std::shared_ptr<Lifetime> lifetime_ = std::make_shared<Lifetime>();
};

}  // namespace qv::account
