#pragma once
// The process-wide keeper of the signed-in session: stores it in the settings domain
// (the token in the credential store), asks the management API whether it is still
// valid, and tells a delegate and the notification centre about the outcome.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "daemon/account/QVCredentialStore.h"
#include "daemon/account/QVSession.h"
#include "daemon/account/QVSettings.h"
#include "daemon/api/QVApiExecutor.h"
#include "platform/NotificationCenter.h"

namespace qv {
class SettingsDomain;
}

namespace qv::account {

enum class QVSessionState : std::int64_t {
    noSession = 0,    // the manager holds no session
    checkFailed = 1,  // it holds one, but the management API could not confirm it
    confirmed = 2,    // the management API confirmed it; session and settings are fresh
};

// Posted with no user information after a session was stored or destroyed.
inline constexpr const char* kQVSessionStateChangedNotification = "QVSessionStateChanged";
// Posted after every determination result.
inline constexpr const char* kQVSessionStateDeterminedNotification = "QVSessionStateDetermined";
// The settings-domain key of the stored session, and the credential item of its token.
inline constexpr const char* kQVSessionStoreKey = "com.quorvane.iOS.data.session";

class QVSessionManager;

class QVSessionManagerDelegate {
  public:
    virtual ~QVSessionManagerDelegate() = default;
    // Called first by each determination.
    virtual void willDetermineSessionState(QVSessionManager& manager) { (void)manager; }
    // Called with each result; settings only for `confirmed`.
    virtual void sessionManager(QVSessionManager& manager, QVSessionState state,
                                std::shared_ptr<const QVSettings> settings) = 0;
};

class QVSessionManager {
  public:
    // The one instance of the process, made on first use.
    static QVSessionManager& sharedManager();
    // The same operations of the shared instance.
    static std::shared_ptr<QVSession> sharedCurrentSession();
    static std::shared_ptr<const QVSettings> sharedCurrentSettings();
    static bool sharedHasSession();

    // Loads the stored session of the standard settings domain and credential store.
    QVSessionManager();
    // The same with the stores and the executor given; `store` and `api` must outlive the
    // manager.
    QVSessionManager(SettingsDomain& store, QVCredentialStore credentials,
                     QVApiExecutor& api = QVApiExecutor::transport());
    ~QVSessionManager();
    QVSessionManager(const QVSessionManager&) = delete;
    QVSessionManager& operator=(const QVSessionManager&) = delete;

    // Held weakly: a delegate that is gone counts as none.
    void setDelegate(std::weak_ptr<QVSessionManagerDelegate> delegate);
    std::shared_ptr<QVSessionManagerDelegate> delegate() const;

    std::shared_ptr<QVSession> currentSession() const;
    // The settings of the last successful determination; never cleared.
    std::shared_ptr<const QVSettings> currentSettings() const;
    bool hasSession() const;

    // Writes the session, makes it current, logs it and posts QVSessionStateChanged.
    void storeSession(std::shared_ptr<QVSession> session);
    // Writes the session and makes it current, silently.
    void updateSession(std::shared_ptr<QVSession> session);
    // Removes the stored session and its token, drops it and posts QVSessionStateChanged.
    void destroySession();

    // Asks the management API about the current session (without one, answers at once).
    // Throws InvalidArgumentException when no delegate is set.
    void determineSessionState();

    // From now on every QVSessionStateChanged runs determineSessionState. Throws like it
    // when no delegate is set.
    void startUpdatingSessionChanges();
    void stopUpdatingSessionChanges();

  private:
    struct Lifetime {};

    void loadStoredSession();
    void writeSession(const std::shared_ptr<QVSession>& session);
    std::shared_ptr<QVSessionManagerDelegate> requireDelegate() const;
    void didDetermineNewSessionState();
    void sessionConfirmed(const nlohmann::json& answer);
    void sessionCheckFailed();
    void report(QVSessionState state, std::shared_ptr<const QVSettings> settings);

    SettingsDomain& store_;
    QVCredentialStore credentials_;
    QVApiExecutor& api_;
    // The loaded session's token could not be read from the credential store at start: the
    // credential is then neither removed nor replaced until a reading tells.
    std::atomic<bool> tokenUnread_{false};

    mutable std::mutex mutex_;  // guards the fields below, never held while calling out
    std::shared_ptr<QVSession> session_;
    std::shared_ptr<const QVSettings> settings_;
    std::weak_ptr<QVSessionManagerDelegate> delegate_;
    std::optional<NotificationCenter::Token> observer_;

    // Answers that arrive after the manager is gone find this expired.
    std::shared_ptr<Lifetime> lifetime_ = std::make_shared<Lifetime>();
};

}  // namespace qv::account
