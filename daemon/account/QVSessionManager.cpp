/*
 * Keeps the current session in memory and in two stores, the archive in the settings domain and
 * the token in the credential store, and checks it against the management API. Construction loads
 * the stored session; storeSession and destroySession change it and post a notification, which
 * startUpdatingSessionChanges turns into a new check. determineSessionState ends in report, at
 * once without a session and otherwise when the API answers. mutex_ is taken only briefly around
 * the shared fields, so the methods copy a pointer out and work on that.
 */
#include "daemon/account/QVSessionManager.h"

#include "daemon/account/KeyedArchive.h"
#include "daemon/account/QVJsonReading.h"
#include "daemon/api/QVApiExecutor.h"
#include "daemon/api/QVApiRequest.h"
#include "daemon/startup/QVFoundation.h"
#include "platform/Log.h"
#include "platform/SettingsDomain.h"

namespace qv::account {

namespace {

constexpr const char* kMissingDelegate =
    "Please set the delegate first using the 'setDelegate:' method";

// The stored form: the session's archive without its token, which the credential store keeps.
struct StoredSession {
    // Carries the class name of QVSession because loadStoredSession unarchives the same data as a
    // QVSession.
    static constexpr const char* kClassName = QVSession::kClassName;
    const QVSession& session;
    void encodeWithCoder(KeyedArchiver& coder) const { session.encodeWithoutToken(coder); }
};

std::string describeSession(const std::shared_ptr<QVSession>& session) {
    return session ? session->description() : std::string("(null)");
}

}  // namespace

QVSessionManager& QVSessionManager::sharedManager() {
    static QVSessionManager* manager = new QVSessionManager();  // lives for the process
    return *manager;
}

std::shared_ptr<QVSession> QVSessionManager::sharedCurrentSession() {
    return sharedManager().currentSession();
}

std::shared_ptr<const QVSettings> QVSessionManager::sharedCurrentSettings() {
    return sharedManager().currentSettings();
}

bool QVSessionManager::sharedHasSession() {
    return sharedManager().hasSession();
}

QVSessionManager::QVSessionManager()
    : QVSessionManager(SettingsDomain::standard(), QVCredentialStore::standard()) {}

QVSessionManager::QVSessionManager(SettingsDomain& store, QVCredentialStore credentials,
                                   QVApiExecutor& api)
    : store_(store), credentials_(std::move(credentials)), api_(api) {
    loadStoredSession();
}

QVSessionManager::~QVSessionManager() {
    // The observer's callback captures a bare this, so the registration must not outlast the
    // manager.
    stopUpdatingSessionChanges();
}

void QVSessionManager::loadStoredSession() {
    std::optional<Value> stored = store_.get(kQVSessionStoreKey);
    if (!stored) return;
    // A damaged entry is left where it is; the manager just starts without a session.
    if (!stored->isData()) {
        log("🚨 Ignoring the stored session: the entry is not an archive");
        return;
    }
    try {
        std::optional<QVSession> session =
            KeyedUnarchiver::unarchiveRootObject<QVSession>(stored->data());
        if (!session) return;
        // Archives written before the token moved out still carry it; take that as it is.
        if (!session->token()) {
            // Separates a credential that could not be read from one that does not exist. Both
            // leave the session without a token, but only the first sets tokenUnread_, which later
            // keeps writeSession from deleting the credential.
            bool failed = false;
            session->updateToken(credentials_.read(kQVSessionStoreKey, &failed));
            tokenUnread_ = failed;
        }
        std::lock_guard lock(mutex_);
        session_ = std::make_shared<QVSession>(std::move(*session));
    } catch (const ArchiveFormatError& e) {
        log("🚨 Ignoring the stored session: {}", e.what());
    }
}

// Brings both stores in line with the session, then makes it current. Suppose the token could not
// be read at start: writing that same session tries the read again, and if it fails once more the
// archive is rewritten while the credential stays. Writing a different session that has no token
// removes the credential, since the failed read did not concern it.
void QVSessionManager::writeSession(const std::shared_ptr<QVSession>& session) {
    // Only the loaded session can be missing a token that is still in the store.
    bool tokenUnread = tokenUnread_ && session && session == currentSession();
    if (tokenUnread && !session->token()) {
        session->updateToken(credentials_.read(kQVSessionStoreKey, &tokenUnread));
    }
    tokenUnread_ = tokenUnread;
    if (session) {
        if (session->token()) {
            credentials_.store(kQVSessionStoreKey, *session->token());
        } else if (!tokenUnread) {
            // Taken for absent while it could not be read, the token would be deleted here.
            credentials_.remove(kQVSessionStoreKey);
        }
        store_.set(kQVSessionStoreKey,
                   Value(KeyedArchiver::archivedDataWithRootObject(StoredSession{*session})));
    } else {
        // Storing no session leaves nothing that a later start could load.
        store_.remove(kQVSessionStoreKey);
        credentials_.remove(kQVSessionStoreKey);
    }
    // Replaced only after both stores are written. The lock cannot be taken earlier in this
    // method, because currentSession above locks the same non-recursive mutex.
    std::lock_guard lock(mutex_);
    session_ = session;
}

void QVSessionManager::setDelegate(std::weak_ptr<QVSessionManagerDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

std::shared_ptr<QVSessionManagerDelegate> QVSessionManager::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

std::shared_ptr<QVSession> QVSessionManager::currentSession() const {
    std::lock_guard lock(mutex_);
    return session_;
}

std::shared_ptr<const QVSettings> QVSessionManager::currentSettings() const {
    std::lock_guard lock(mutex_);
    return settings_;
}

bool QVSessionManager::hasSession() const {
    std::lock_guard lock(mutex_);
    return session_ != nullptr;
}

void QVSessionManager::storeSession(std::shared_ptr<QVSession> session) {
    writeSession(session);
    log("Storing new session: {}, session in store: {}", describeSession(session),
        describeSession(currentSession()));
    // Posted last, so an observer that starts a determination finds the new session already
    // current.
    NotificationCenter::defaultCenter().post(kQVSessionStateChangedNotification);
}

// The silence matters to sessionConfirmed, which saves through here: a change notification would
// start another determination, whose answer would be saved in turn, without end.
void QVSessionManager::updateSession(std::shared_ptr<QVSession> session) {
    writeSession(session);
}

void QVSessionManager::destroySession() {
    store_.remove(kQVSessionStoreKey);
    credentials_.remove(kQVSessionStoreKey);
    {
        std::lock_guard lock(mutex_);
        session_.reset();
    }
    NotificationCenter::defaultCenter().post(kQVSessionStateChangedNotification);
}

// Returns an owning pointer, so the delegate stays alive while the caller uses it even if its
// owner lets go meanwhile.
std::shared_ptr<QVSessionManagerDelegate> QVSessionManager::requireDelegate() const {
    std::shared_ptr<QVSessionManagerDelegate> d = delegate();
    if (!d) throw InvalidArgumentException(kMissingDelegate);
    return d;
}

void QVSessionManager::determineSessionState() {
    std::shared_ptr<QVSessionManagerDelegate> d = requireDelegate();
    d->willDetermineSessionState(*this);
    if (!hasSession()) {
        report(QVSessionState::noSession, nullptr);
        return;
    }
    // A missing product identifier does not stop the check; the text "(null)" takes its place in
    // the path.
    std::string product = QVFoundation::getApiProductIdentifier().value_or("(null)");
    QVApiRequest request = QVApiRequest::build([&](QVApiRequestBuilder& b) {
        b.method = QVApiRequestMethod::GET;
        b.endpoint = "login/session/" + percentEncodePathSegment(product);
        b.version = "3";
        // A cached answer would not tell whether the session is still valid now.
        b.enableCaching = false;
    });
    // The answer may come after the manager is destroyed. The callbacks hold this weak pointer and
    // test it before touching any member.
    std::weak_ptr<Lifetime> alive = lifetime_;
    api_.execute(
        request,
        [this, alive](const std::optional<nlohmann::json>& answer) {
            if (alive.expired()) return;
            // A success without a body counts as an empty object: the session is still confirmed,
            // and the values read from it fall back to 0, false or empty.
            sessionConfirmed(answer.value_or(nlohmann::json::object()));
        },
        [this, alive](const QVFailureDictionary&) {
            if (alive.expired()) return;
            sessionCheckFailed();
        });
}

void QVSessionManager::sessionConfirmed(const nlohmann::json& answer) {
    using namespace json_reading;
    auto settings = std::make_shared<const QVSettings>(
        QVSettings::initWithDictionary(objectMember(answer, "settings")));

    // The session may have been destroyed while the check was under way; writing it back
    // then would bring a signed-out session back.
    if (std::shared_ptr<QVSession> session = currentSession()) {
        // user() gives read-only access, so the user is copied, changed and put back.
        std::optional<QVUser> user = session->user();
        if (user)
            user->updateIsParent(boolMember(answer, "isParent"), boolMember(answer, "isTeacher"));
        session->updateUser(std::move(user));

        const nlohmann::json* udid = member(answer, "UDID");
        bool udidIsNull = udid && udid->is_null();
        // An explicit null differs from a missing member. {"UDID": null} leaves the device alone,
        // while an answer without "UDID", or with a value there, adopts "primaryDevice". A session
        // that already has a UDID, or came from a managed configuration, keeps what it has.
        if (!session->isConfiguredUsingManagedConfiguration() && !session->UDID() && !udidIsNull) {
            session->updateDevice(
                QVDevice::initWithDictionary(objectMember(answer, "primaryDevice")));
        }

        std::vector<QVDevice> owned;
        if (const nlohmann::json* devices = member(answer, "ownedDevices");
            devices && devices->is_array()) {
            for (const nlohmann::json& entry : *devices) {
                owned.push_back(QVDevice::initWithDictionary(entry));
            }
        }
        // Replaces the whole list, so an answer whose "ownedDevices" is missing or not an array
        // empties it.
        session->updateOwnedDevices(std::move(owned));
        session->updateCompanyId(integerMember(answer, "company"));
        updateSession(session);
    }

    {
        // Set before reporting, so a delegate that calls currentSettings gets the same object it
        // is handed.
        std::lock_guard lock(mutex_);
        settings_ = settings;
    }
    report(QVSessionState::confirmed, settings);
}

// Keeps the session, its stored copy and the last settings, whatever the failure was, so a failed
// request signs nobody out.
void QVSessionManager::sessionCheckFailed() {
    report(QVSessionState::checkFailed, nullptr);
}

// The delegate hears first, then the notification goes out, even if the delegate disappeared while
// the request was under way.
void QVSessionManager::report(QVSessionState state, std::shared_ptr<const QVSettings> settings) {
    if (std::shared_ptr<QVSessionManagerDelegate> d = delegate()) {
        d->sessionManager(*this, state, std::move(settings));
    }
    NotificationCenter::defaultCenter().post(kQVSessionStateDeterminedNotification);
}

void QVSessionManager::startUpdatingSessionChanges() {
    // Called for its exception alone, and before the lock, because it locks mutex_ itself and a
    // std::mutex cannot be taken twice by one thread.
    requireDelegate();
    std::lock_guard lock(mutex_);
    if (observer_) return;  // one observation, so each change runs one determination
    observer_ = NotificationCenter::defaultCenter().addObserver(
        kQVSessionStateChangedNotification,
        [this](const std::string&, const Value&) { didDetermineNewSessionState(); });
}

void QVSessionManager::stopUpdatingSessionChanges() {
    std::optional<NotificationCenter::Token> token;
    {
        std::lock_guard lock(mutex_);
        token.swap(observer_);
    }
    if (token) NotificationCenter::defaultCenter().removeObserver(*token);
}

void QVSessionManager::didDetermineNewSessionState() {
    determineSessionState();
}

}  // namespace qv::account
