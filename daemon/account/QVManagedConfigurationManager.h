#pragma once
// Watches the managed configuration that a device-management profile places in the
// settings domain, and reports each new one to a delegate.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/NotificationCenter.h"
#include "platform/Value.h"

namespace qv::account {

// The settings-domain key of the managed configuration.
inline constexpr const char* kQVManagedConfigurationKey = "com.apple.configuration.managed";

class QVManagedConfigurationManager;

// Every operation is optional.
class QVManagedConfigurationManagerDelegate {
  public:
    virtual ~QVManagedConfigurationManagerDelegate() = default;
    virtual void didStartMonitoringManagedConfiguration(QVManagedConfigurationManager& manager) {
        (void)manager;
    }
    virtual void didStopMonitoringManagedConfiguration(QVManagedConfigurationManager& manager) {
        (void)manager;
    }
    // `action` is the configuration's "action" value; both are none when no
    // configuration is present.
    virtual void managedConfigurationManager(QVManagedConfigurationManager& manager,
                                             const std::optional<Value>& action,
                                             const std::optional<Dict>& settings) {
        (void)manager;
        (void)action;
        (void)settings;
    }
};

class QVManagedConfigurationManager {
  public:
    static QVManagedConfigurationManager& sharedManager();
    QVManagedConfigurationManager() = default;
    ~QVManagedConfigurationManager();
    QVManagedConfigurationManager(const QVManagedConfigurationManager&) = delete;
    QVManagedConfigurationManager& operator=(const QVManagedConfigurationManager&) = delete;

    // Held weakly.
    void setDelegate(std::weak_ptr<QVManagedConfigurationManagerDelegate> delegate);

    // The dictionary under the key now, or none when absent or not a dictionary.
    std::optional<Dict> currentManagedConfiguration() const;

    // Compares on every change of the settings domain, on the main queue. The first
    // report follows the first change (or requestUpdate). Throws InvalidArgumentException
    // when no delegate is set.
    void startMonitoringManagedConfiguration();
    // Reports the current configuration again (unless it is an empty dictionary), at
    // once on this thread.
    void requestUpdate();
    void stopMonitoringManagedConfiguration();

  private:
    struct Lifetime {};

    std::shared_ptr<QVManagedConfigurationManagerDelegate> delegate() const;
    void parseManagedConfiguration();
    // Whether the monitoring begun as `generation` is still on: a change queued before a
    // stop must not be reported after it.
    bool isMonitoring(std::uint64_t generation) const;

    mutable std::mutex mutex_;  // guards the fields below, never held while calling out
    std::weak_ptr<QVManagedConfigurationManagerDelegate> delegate_;
    std::optional<Dict> lastReported_;
    std::optional<NotificationCenter::Token> observer_;
    std::uint64_t generation_ = 0;
    // Comparisons still queued when the manager is gone find this expired.
    std::shared_ptr<Lifetime> lifetime_ = std::make_shared<Lifetime>();
};

}  // namespace qv::account
