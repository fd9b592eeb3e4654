/*
 * Checks how a session is kept from one manager to the next and how the manager reports changes,
 * with no answer from a server. A stored session is split in two under the key kQVSessionStoreKey:
 * an archive with user and UDID goes into domain(), the token into a file of credentials(). A new
 * manager joins the halves when it is constructed, so several tests store with one manager and
 * look with a second one. The tests at the end use QVSession alone and check what its constructors
 * demand, what they derive and what a description shows.
 */
#include "daemon/account/QVSessionManager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "daemon/account/KeyedArchive.h"
#include "daemon/api/QVApiRequest.h"
#include "tests/account/AccountFixture.h"
#include "tests/support/TestSupport.h"

namespace qv::account {
namespace {

using json = nlohmann::json;
using support::AccountStoreTest;
using support::LogCapture;
using support::NotificationCounter;
using support::RecordingSessionDelegate;

// A text that occurs nowhere else in the sample data, so finding it in a file, an archive or a log
// line means that the token got there.
constexpr const char* kToken = "tok-5f1c9e0a-secret";

// Each call builds an equal user, so a loaded session can be compared with a new sampleUser().
QVUser sampleUser() {
    return QVUser::initWithDictionary(json{{"id", 31},
                                           {"email", "ann@example.com"},
                                           {"firstName", "Ann"},
                                           {"lastName", "Lee"},
                                           {"photo", "https://img.example.com/ann.png"}});
}

// A session with everything set, including what the store does not keep.
std::shared_ptr<QVSession> fullSession() {
    auto session = QVSession::initWithToken(kToken, sampleUser());
    // The update calls return the session itself and can be chained. updateDevice also sets the
    // session's UDID, here to UDID-1.
    session->updateCompanyId(123456)
        .updateDevice(QVDevice::initWithDictionary(json{{"UDID", "UDID-1"}, {"name", "iPad"}}))
        .updateOwnedDevices({QVDevice::initWithDictionary(json{{"UDID", "UDID-2"}})});
    return session;
}

// Binary mode keeps the bytes as they are, so the text can be compared exactly with what was
// written.
std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The mask removes the file type and leaves the permissions together with the setuid, setgid and
// sticky bits, so an unexpected special bit fails the comparison too.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

using SessionStoreTest = AccountStoreTest;

TEST_F(SessionStoreTest, ANewManagerLoadsTokenUserAndUdidOnly) {
    {
        // The block ends the life of the first manager before the second one starts, so what is
        // loaded can only come from the store.
        QVSessionManager manager;
        EXPECT_FALSE(manager.hasSession());
        manager.storeSession(fullSession());
        EXPECT_TRUE(manager.hasSession());
    }
    QVSessionManager again;
    ASSERT_TRUE(again.hasSession());
    std::shared_ptr<QVSession> loaded = again.currentSession();
    EXPECT_EQ(loaded->token(), kToken);
    EXPECT_EQ(loaded->user(), sampleUser());
    // The UDID is kept on its own, which is why it is back although the device it came from is
    // not.
    EXPECT_EQ(loaded->UDID(), "UDID-1");
    EXPECT_EQ(loaded->companyId(), 0);
    EXPECT_FALSE(loaded->device().has_value());
    // Empty as an optional, which is not the same as the empty list that a session from
    // initWithToken starts with.
    EXPECT_FALSE(loaded->ownedDevices().has_value());
    EXPECT_FALSE(loaded->isConfiguredUsingManagedConfiguration());
}

TEST_F(SessionStoreTest, TheTokenLivesInAPrivateCredentialFile) {
    QVSessionManager manager;
    manager.storeSession(fullSession());

    std::optional<Value> entry = domain().get(kQVSessionStoreKey);
    // The entry must be present before it is used, and it must be data, since the archive bytes
    // are searched next.
    ASSERT_TRUE(entry && entry->isData());
    // A std::string can hold zero bytes, so the search covers the whole archive and does not stop
    // at the first zero.
    std::string archive(entry->data().begin(), entry->data().end());
    EXPECT_EQ(archive.find(kToken), std::string::npos);
    // Looks at the file on disk as well, because the token could stand in it outside this entry.
    EXPECT_EQ(fileText(domain().path()).find(kToken), std::string::npos);
    // The stored archive names its classes and holds the user, not the token.
    EXPECT_NE(archive.find("QVSession"), std::string::npos);
    EXPECT_NE(archive.find("QVUser"), std::string::npos);

    std::string path = credentials().pathFor(kQVSessionStoreKey);
    // The file holds the token and nothing else, not even a line end.
    EXPECT_EQ(fileText(path), kToken);
    // Only the owner may read or write the file, and only the owner may enter its folder.
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(modeOf(credentials().folder()), 0700u);
}

TEST_F(SessionStoreTest, AnOlderArchiveWithItsTokenIsReadAsItIs) {
    // Written the way earlier versions did: the whole session, token included.
    auto older = QVSession::initWithToken("older-token", sampleUser());
    // Goes past the manager, which would have split off the token, and puts the complete archive
    // into the store.
    domain().set(kQVSessionStoreKey, Value(KeyedArchiver::archivedDataWithRootObject(*older)));
    // A different token in the credential file shows which one wins: a token within the archive
    // comes first.
    credentials().store(kQVSessionStoreKey, "credential-token");

    QVSessionManager manager;
    ASSERT_TRUE(manager.hasSession());
    EXPECT_EQ(manager.currentSession()->token(), "older-token");
    EXPECT_EQ(manager.currentSession()->user(), sampleUser());
}

TEST_F(SessionStoreTest, AnUnreadableEntryIsIgnoredAndLeftInPlace) {
    // Three ways to be unreadable: data that is no archive, a text and a number.
    const Value damaged[] = {Value(Data{1, 2, 3, 4}), Value("not an archive"), Value(7)};
    for (const Value& entry : damaged) {
        SCOPED_TRACE(entry.description());
        domain().set(kQVSessionStoreKey, entry);
        QVSessionManager manager;
        EXPECT_FALSE(manager.hasSession());
        // Reading does not tidy up: a manager that cannot use an entry neither removes nor
        // rewrites it.
        EXPECT_EQ(domain().get(kQVSessionStoreKey), entry);
    }
}

TEST_F(SessionStoreTest, StateChangedOncePerStoreAndDestroyNoneForUpdate) {
    QVSessionManager manager;
    // The two notifications are counted apart, because storing or destroying a session must not
    // pass for a finished determination.
    NotificationCounter changed(kQVSessionStateChangedNotification);
    NotificationCounter determined(kQVSessionStateDeterminedNotification);

    manager.storeSession(fullSession());
    EXPECT_EQ(changed.count(), 1);
    // An update writes to the store as well but does not count as a change of state, so the
    // counter stays at 1.
    manager.updateSession(fullSession());
    EXPECT_EQ(changed.count(), 1);
    manager.destroySession();
    EXPECT_EQ(changed.count(), 2);
    EXPECT_EQ(determined.count(), 0);
}

TEST_F(SessionStoreTest, UpdateWritesAndReplacesTheCurrentSession) {
    QVSessionManager manager;
    manager.storeSession(fullSession());
    // sampleUser() is a temporary here, and updateIsParent returns a reference to it. That holds
    // because the temporary lives until the end of the full expression; the reference must not be
    // kept beyond it.
    auto replacement =
        QVSession::initWithToken("new-token", sampleUser().updateIsParent(true, false));
    manager.updateSession(replacement);
    // Compares pointers: the manager adopts the object it is given.
    EXPECT_EQ(manager.currentSession(), replacement);

    QVSessionManager again;
    EXPECT_EQ(again.currentSession()->token(), "new-token");
    EXPECT_TRUE(again.currentSession()->user()->isParent());
    // The replacement has no UDID, so UDID-1 from the earlier session must be gone: an update
    // replaces the stored session and does not merge the two.
    EXPECT_FALSE(again.currentSession()->UDID().has_value());
}

// A token that cannot be read at start (here, out of descriptors) is not taken for absent:
// the next write of the session keeps the credential and reads the token again.
TEST_F(SessionStoreTest, ATokenThatCannotBeReadAtStartIsKept) {
    // The temporary manager is gone at the end of this statement and leaves only the store behind.
    QVSessionManager().storeSession(fullSession());
    std::unique_ptr<QVSessionManager> loaded;
    {
        // Descriptors are short only within this block. They are available again before
        // updateSession, which needs them to reach the credential file.
        qvtest::DescriptorsUsedUp used;
        loaded = std::make_unique<QVSessionManager>();
    }
    ASSERT_TRUE(loaded->hasSession());
    // The rest of the test depends on this: with a token already in memory, the update would show
    // nothing about the one on disk.
    ASSERT_FALSE(loaded->currentSession()->token().has_value());
    // Writes a session that has no token in memory. Taking that for "no token" would remove the
    // credential and lose the login.
    loaded->updateSession(loaded->currentSession());
    EXPECT_EQ(fileText(credentials().pathFor(kQVSessionStoreKey)), kToken);
    // The same session object now has its token, so the manager is usable without another start.
    EXPECT_EQ(loaded->currentSession()->token(), kToken);
    EXPECT_EQ(QVSessionManager().currentSession()->token(), kToken);
}

TEST_F(SessionStoreTest, DestroyRemovesEntryAndToken) {
    QVSessionManager manager;
    manager.storeSession(fullSession());
    manager.destroySession();
    EXPECT_FALSE(manager.hasSession());
    EXPECT_FALSE(manager.currentSession());
    // Both halves have to go, the archive entry and the credential, and a new manager must not
    // find a session either.
    EXPECT_FALSE(domain().get(kQVSessionStoreKey).has_value());
    EXPECT_FALSE(credentials().read(kQVSessionStoreKey).has_value());
    EXPECT_FALSE(QVSessionManager().hasSession());
}

TEST_F(SessionStoreTest, StoringLogsTheSessionButNeverItsToken) {
    QVSessionManager manager;
    LogCapture log;
    auto session = fullSession();
    manager.storeSession(session);
    // The description stands twice in the line, for the new session and for the one in the store.
    // It contains the object's address, so the line only matches if both are this very object.
    std::string line = "Storing new session: " + session->description() +
                       ", session in store: " + session->description();
    EXPECT_TRUE(log.contains(line));
    // Goes through every captured line, since the token could slip out in a message other than the
    // expected one.
    for (const std::string& l : log.lines()) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
}

TEST_F(SessionStoreTest, DeterminationNeedsADelegate) {
    QVSessionManager manager;
    // Both calls are made through member pointers because they share the same precondition and the
    // same message.
    for (auto call : {&QVSessionManager::determineSessionState,
                      &QVSessionManager::startUpdatingSessionChanges}) {
        try {
            (manager.*call)();
            ADD_FAILURE() << "no exception";
        } catch (const InvalidArgumentException& e) {
            EXPECT_STREQ(e.what(), "Please set the delegate first using the 'setDelegate:' method");
        }
    }
    // A delegate that is gone counts as none.
    {
        // The only owner of this delegate is the block, so it is destroyed at the closing brace
        // while the manager still has it set.
        auto delegate = std::make_shared<RecordingSessionDelegate>();
        manager.setDelegate(delegate);
    }
    EXPECT_THROW(manager.determineSessionState(), InvalidArgumentException);
}

TEST_F(SessionStoreTest, WithoutSessionTheStateIsZeroAtOnce) {
    QVSessionManager manager;
    auto delegate = std::make_shared<RecordingSessionDelegate>();
    manager.setDelegate(delegate);
    NotificationCounter determined(kQVSessionStateDeterminedNotification);
    // The main queue is not run in this test, so a result that came through it would not be seen
    // below.
    manager.determineSessionState();
    // Answered before the call returns: nothing was asked of the network.
    EXPECT_EQ(delegate->willCount, 1);
    // Stops the test if there is no result, because the next lines use the first one.
    ASSERT_EQ(delegate->results.size(), 1u);
    EXPECT_EQ(delegate->results[0].state, QVSessionState::noSession);
    EXPECT_EQ(delegate->results[0].settings, nullptr);
    EXPECT_EQ(determined.count(), 1);
    EXPECT_EQ(manager.currentSettings(), nullptr);
}

TEST_F(SessionStoreTest, ChangeUpdatesRunADeterminationUntilStopped) {
    QVSessionManager manager;
    auto delegate = std::make_shared<RecordingSessionDelegate>();
    manager.setDelegate(delegate);
    manager.startUpdatingSessionChanges();
    manager.startUpdatingSessionChanges();  // a second start does not double the reports
    // There is no session to destroy, yet the call still sets off a determination. Without a
    // session it is answered at once, so the result can be checked without waiting.
    manager.destroySession();
    ASSERT_EQ(delegate->results.size(), 1u);
    EXPECT_EQ(delegate->results[0].state, QVSessionState::noSession);

    manager.stopUpdatingSessionChanges();
    manager.destroySession();
    // The count stays at the one result from before the stop.
    EXPECT_EQ(delegate->results.size(), 1u);
}

TEST(QVSessionTest, ManagedConfigurationNeedsTokenAndId) {
    struct Case {
        Dict configuration;
        const char* reason;
    };
    // The token is checked before the id: the empty configuration lacks both and is refused for
    // its token. Given a token, a name does not make up for the missing id.
    const Case cases[] = {
        {Dict{{"id", 3}}, "'token' missing"},
        {Dict{}, "'token' missing"},
        {Dict{{"token", "t"}, {"firstName", "Ann"}}, "Incomplete user configuration"},
    };
    for (const Case& c : cases) {
        try {
            QVSession::initWithManagedConfiguration(c.configuration);
            ADD_FAILURE() << "accepted " << Value(c.configuration).description();
        } catch (const InvalidArgumentException& e) {
            EXPECT_STREQ(e.what(), c.reason);
        }
    }
}

TEST(QVSessionTest, FromAManagedConfiguration) {
    // The configuration holds the user's keys at its top level, next to the token, company and
    // device.
    auto session =
        QVSession::initWithManagedConfiguration(Dict{{"token", "mc-token"},
                                                     {"id", 12},
                                                     {"firstName", "Ann"},
                                                     {"lastName", "Lee"},
                                                     {"email", "ann@example.com"},
                                                     {"photo", "https://img.example.com/ann.png"},
                                                     {"company", "654321"},
                                                     {"device", Dict{{"UDID", "UDID-9"}}},
                                                     {"action", "login"}});
    EXPECT_EQ(session->token(), "mc-token");
    ASSERT_TRUE(session->user().has_value());
    EXPECT_EQ(session->user()->userId(), 12);
    EXPECT_EQ(session->user()->getFullName(), "Ann Lee");
    EXPECT_EQ(session->user()->photo(), "https://img.example.com/ann.png");
    // The role is the same as for a user read from a server answer: teacher until a check says
    // otherwise.
    EXPECT_TRUE(session->user()->isTeacher());
    // The company id is given as text and converted to a number.
    EXPECT_EQ(session->companyId(), 654321);
    EXPECT_EQ(session->UDID(), "UDID-9");
    EXPECT_FALSE(session->device().has_value());  // only the identifier is known
    ASSERT_TRUE(session->ownedDevices().has_value());
    EXPECT_TRUE(session->ownedDevices()->empty());
    EXPECT_TRUE(session->isConfiguredUsingManagedConfiguration());

    // A device entry without a UDID is accepted and gives none, and a missing company reads as 0.
    // Neither makes the configuration invalid.
    auto withoutDevice = QVSession::initWithManagedConfiguration(
        Dict{{"token", "t"}, {"id", 1}, {"device", Dict{{"name", "x"}}}});
    EXPECT_FALSE(withoutDevice->UDID().has_value());
    EXPECT_EQ(withoutDevice->companyId(), 0);
}

TEST(QVSessionTest, DescriptionLeavesTheTokenOut) {
    auto session = fullSession();
    std::string text = session->description();
    EXPECT_EQ(text.find(kToken), std::string::npos);
    // The user and the devices are printed by their own descriptions within that of the session,
    // so whatever those show appears here too.
    EXPECT_THAT(text,
                ::testing::MatchesRegex(
                    "<QVSession: 0x[0-9a-f]+, user: <QVUser: .*>, companyId: 123456, "
                    "device: <QVDevice: .*UDID: UDID-1.*>, ownedDevices: \\(<QVDevice: .*UDID: "
                    "UDID-2.*>\\)>"));
    // Without user and device the text says (null), while the list of owned devices is present but
    // empty and prints as (). EndsWith leaves out the changing address at the front.
    EXPECT_THAT(
        QVSession::initWithToken(kToken, std::nullopt)->description(),
        ::testing::EndsWith("user: (null), companyId: 0, device: (null), ownedDevices: ()>"));
}

TEST(QVSessionTest, UpdateDeviceTakesItsUdid) {
    auto session = QVSession::initWithToken("t", sampleUser());
    EXPECT_FALSE(session->UDID().has_value());
    EXPECT_TRUE(session->ownedDevices().has_value());
    QVSession& same = session->updateDevice(QVDevice::initWithDictionary(json{{"UDID", "U-1"}}));
    EXPECT_EQ(&same, session.get());
    EXPECT_EQ(session->UDID(), "U-1");
    // A device without a UDID clears the one the session had: the UDID follows the latest device,
    // and U-1 does not remain.
    session->updateDevice(QVDevice());
    EXPECT_FALSE(session->UDID().has_value());
}

}  // namespace
}  // namespace qv::account
