/*
 * Follows one settings-domain entry and passes each differing value to a weakly held delegate. A
 * settings change reaches the observer, which queues a comparison on the main scheduler; that
 * comparison reads the entry afresh, checks it against lastReported_ and calls the delegate only
 * on a difference. requestUpdate takes the same path directly on the caller's thread. A delegate
 * has to be set before monitoring starts, and generation_ ties each queued comparison to the start
 * that registered its observer.
 */
#include "daemon/account/QVManagedConfigurationManager.h"

#include "daemon/api/QVApiRequest.h"
#include "platform/Scheduler.h"
#include "platform/SettingsDomain.h"

namespace qv::account {

QVManagedConfigurationManager& QVManagedConfigurationManager::sharedManager() {
    static auto* manager = new QVManagedConfigurationManager();  // lives for the process
    return *manager;
}

QVManagedConfigurationManager::~QVManagedConfigurationManager() {
    std::optional<NotificationCenter::Token> token;
    {
        std::lock_guard lock(mutex_);
        token.swap(observer_);
    }
    if (token) NotificationCenter::defaultCenter().removeObserver(*token);
}

void QVManagedConfigurationManager::setDelegate(
    std::weak_ptr<QVManagedConfigurationManagerDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<QVManagedConfigurationManagerDelegate> QVManagedConfigurationManager::delegate()
    const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

std::optional<Dict> QVManagedConfigurationManager::currentManagedConfiguration() const {
    std::optional<Value> stored = SettingsDomain::standard().get(kQVManagedConfigurationKey);
    if (!stored || !stored->isDict()) return std::nullopt;
    return stored->dict();
}

void QVManagedConfigurationManager::startMonitoringManagedConfiguration() {
    std::shared_ptr<QVManagedConfigurationManagerDelegate> d = delegate();
    if (!d) {
        throw InvalidArgumentException(
            "Please set the delegate first using the 'setDelegate:' method");
    }
    {
        // A second start without a stop keeps the existing observer and its generation, but still
        // resets lastReported_ and tells the delegate again.
        std::lock_guard lock(mutex_);
        if (!observer_) {
            std::uint64_t generation = ++generation_;
            std::weak_ptr<Lifetime> alive = lifetime_;
            observer_ = NotificationCenter::defaultCenter().addObserver(
                kUserDefaultsDidChangeNotification,
                [this, alive, generation](const std::string&, const Value&) {
                    mainScheduler().post([this, alive, generation] {
                        if (alive.expired() || !isMonitoring(generation)) return;
                        parseManagedConfiguration();
                    });
                });
        }
        // An empty dictionary differs from none, so the first comparison after a start also
        // reports that no configuration is present. Resetting to none would swallow that report.
        lastReported_ = Dict();
    }
    d->didStartMonitoringManagedConfiguration(*this);
}

void QVManagedConfigurationManager::requestUpdate() {
    {
        std::lock_guard lock(mutex_);
        lastReported_ = Dict();
    }
    parseManagedConfiguration();
}

void QVManagedConfigurationManager::stopMonitoringManagedConfiguration() {
    if (std::shared_ptr<QVManagedConfigurationManagerDelegate> d = delegate()) {
        d->didStopMonitoringManagedConfiguration(*this);
    }
    // The token is moved out under the lock and the observer removed after it is released, so
    // mutex_ is not held during the call into the notification centre. A repeated stop finds no
    // token and removes nothing.
    std::optional<NotificationCenter::Token> token;
    {
        std::lock_guard lock(mutex_);
        token.swap(observer_);
        ++generation_;
        lastReported_ = Dict();
    }
    if (token) NotificationCenter::defaultCenter().removeObserver(*token);
}

// Checking observer_ alone would not be enough after a restart. The first start gives generation
// 1, a stop makes it 2 and the next start 3, so a comparison queued under 1 is dropped although an
// observer is registered again.
bool QVManagedConfigurationManager::isMonitoring(std::uint64_t generation) const {
    std::lock_guard lock(mutex_);
    return observer_ && generation_ == generation;
}

void QVManagedConfigurationManager::parseManagedConfiguration() {
    std::optional<Dict> configuration = currentManagedConfiguration();
    {
        std::lock_guard lock(mutex_);
        if (configuration == lastReported_) return;
        // Recorded before the delegate is called and even when there is none, so an unchanged
        // configuration is not reported to a delegate set later until a start or requestUpdate
        // resets this.
        lastReported_ = configuration;
    }
    std::optional<Value> action;
    if (configuration) {
        auto it = configuration->find("action");
        if (it != configuration->end()) action = it->second;
    }
    if (std::shared_ptr<QVManagedConfigurationManagerDelegate> d = delegate()) {
        d->managedConfigurationManager(*this, action, configuration);
    }
}

}  // namespace qv::account
