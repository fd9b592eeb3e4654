// The status window against a fake daemon: its looks, its requests and its failures.
#include <QApplication>
#include <QLabel>
#include <QLocalSocket>
#include <QMainWindow>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <memory>
#include <mutex>

#include "platform/Log.h"
#include "statusapp/BusySpinner.h"
#include "statusapp/DaemonClient.h"
#include "statusapp/StatusLight.h"
#include "statusapp/ViewController.h"
#include "tests/statusapp/FakeDaemon.h"

// Qt Test calls the private slots: init() and cleanup() around each run, and a _data slot to
// supply the rows of the test with the same name. Window and fake daemon live on one thread and
// share its event loop, so requests make progress only where a test waits. The usual path is
// launch(), then ask() with a code, then a look at the widgets. Timers in the window keep their
// real intervals, which are long compared with a test.
class WindowTest : public QObject {
    Q_OBJECT

  private slots:
    void init();
    void cleanup();

    void launchesInTheBusyLookAndAsksForEverything();
    void eachCodeHasItsLook_data();
    void eachCodeHasItsLook();
    void codesOutsideTheTableChangeNothing_data();
    void codesOutsideTheTableChangeNothing();
    void volumeTextsAreShownAsTheyCome();
    void aFalseResyncShowsTheDaemonError();
    void resetAlertCancelSendsNothing();
    void resetAlertOkSendsReset();
    void unreachableDaemonKeepsTheLastLook();
    void theNextRequestReachesARestartedDaemon();
    void aRequestWithoutAReplyIsLoggedAndDropped_data();
    void aRequestWithoutAReplyIsLoggedAndDropped();
    void screenshots();

  private:
    // Opens the window and waits until its four load requests have been answered.
    void launch();
    // Waits until the window has no request in flight.
    void settle();
    // Makes the daemon answer with this code, polls the status once and waits for the reply to be
    // handled.
    void ask(std::int64_t code);
    // True only if the four signs agree: resync disabled, spinner visible, spinner turning, light
    // hidden. A mixture of both looks therefore counts as not busy.
    bool isBusyLook() const;
    QStringList logLines();
    // Saves the window's picture and answers it as read back from the file.
    QImage savePng(const QString& name);
    // The colour the saved picture shows at the middle of the status light.
    QColor lightColourIn(const QImage& picture) const;

    std::unique_ptr<QTemporaryDir> dir_;
    QString socketPath_;
    std::unique_ptr<FakeDaemon> daemon_;
    std::unique_ptr<QMainWindow> window_;
    // Not owned here: the window deletes it as its child, so the pointer is cleared together with
    // the window.
    ViewController* view_ = nullptr;
    // Guards logged_, because the log may call the sink from a thread other than the test's.
    std::mutex logMutex_;
    QStringList logged_;
};

void WindowTest::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    socketPath_ = dir_->filePath(QStringLiteral("control.sock"));
    daemon_ = std::make_unique<FakeDaemon>();
    // The daemon listens before a window is made, since the window sends requests as soon as it is
    // created.
    QVERIFY(daemon_->listen(socketPath_));
    // One test object serves all runs, so lines from the previous one would otherwise still be
    // here.
    logged_.clear();
    qv::Log::setCaptureSink([this](const std::string& line) {
        std::lock_guard lock(logMutex_);
        logged_ << QString::fromStdString(line);
    });
}

void WindowTest::cleanup() {
    // The sink goes first, as it points to this object and lines logged during teardown are not
    // wanted. The window goes before the daemon it talks to, and the folder goes last because the
    // socket file lies in it.
    qv::Log::setCaptureSink(nullptr);
    window_.reset();
    view_ = nullptr;
    daemon_.reset();
    dir_.reset();
}

void WindowTest::launch() {
    window_ = std::make_unique<QMainWindow>();
    window_->setWindowTitle(QStringLiteral("Quorvane Cache"));
    view_ = new ViewController(socketPath_, window_.get());
    window_->setCentralWidget(view_);
    window_->show();
    // The resync reply sets off two more requests, so a moment without open sockets could come too
    // early. The count of four is awaited first, then the replies still under way.
    QTRY_COMPARE(daemon_->requests.size(), 4);
    settle();
}

void WindowTest::settle() {
    // A request opens its own socket as a child of the connection object and the socket goes away
    // when the request ends, well or badly. No such child left means nothing is in flight.
    QTRY_COMPARE(view_->connection->findChildren<QLocalSocket*>().size(), 0);
}

void WindowTest::ask(std::int64_t code) {
    daemon_->code = code;
    view_->getCurrentStatus();
    settle();
}

bool WindowTest::isBusyLook() const {
    return !view_->buttonResync->isEnabled() && view_->progressIndicator->isVisible() &&
           view_->progressIndicator->isAnimating() && !view_->imageStatus->isVisible();
}

QStringList WindowTest::logLines() {
    // Flushing delivers lines still queued to the sink. It must happen before the lock is taken,
    // since the sink needs the same mutex.
    qv::Log::flush();
    std::lock_guard lock(logMutex_);
    return logged_;
}

QImage WindowTest::savePng(const QString& name) {
    QString folder =
        qEnvironmentVariable("QV_SCREENSHOT_DIR", QCoreApplication::applicationDirPath());
    const QString path = folder + "/" + name;
    // A failed save gives a null image, which callers test with isNull(). On success the picture
    // is read from disk, so the checks cover the file itself.
    if (!window_->grab().save(path)) return {};
    return QImage(path);
}

QColor WindowTest::lightColourIn(const QImage& picture) const {
    // The picture shows the whole window, so the centre of the light is first converted from the
    // widget's own coordinates to the window's.
    const QPoint middle =
        view_->imageStatus->mapTo(window_.get(), view_->imageStatus->rect().center());
    const qreal scale = picture.devicePixelRatio();
    return picture.pixelColor(QPoint(qRound(middle.x() * scale), qRound(middle.y() * scale)));
}

void WindowTest::launchesInTheBusyLookAndAsksForEverything() {
    // Built by hand because launch() waits for the replies, and this test needs the look before
    // the first one.
    window_ = std::make_unique<QMainWindow>();
    view_ = new ViewController(socketPath_, window_.get());
    window_->setCentralWidget(view_);
    window_->show();
    // Before any reply: the busy look, with the reset button usable.
    QVERIFY(isBusyLook());
    QVERIFY(view_->buttonCacheReset->isEnabled());
    // A radius of half the width makes the square widget a circle.
    QCOMPARE(view_->imageStatus->cornerRadius(), view_->imageStatus->width() / 2.0);
    // Ten seconds for the status and one minute for the volume, in milliseconds.
    QCOMPARE(view_->statusTimer->interval(), 10000);
    QCOMPARE(view_->volumeTimer->interval(), 60000);
    QVERIFY(view_->statusTimer->isActive() && view_->volumeTimer->isActive());

    // Volume, resync, then its volume and status refresh.
    QTRY_COMPARE(daemon_->requests.size(), 4);
    // Sorted before comparing, because the requests travel on separate connections and their order
    // is not fixed.
    QStringList asked = daemon_->requests;
    asked.sort();
    QCOMPARE(asked, (QStringList{"getVolumeInformation", "getVolumeInformation", "reportStatus",
                                 "resync"}));
    settle();
    QCOMPARE(view_->labelVolume->text(), QStringLiteral("/srv/cache"));
}

void WindowTest::eachCodeHasItsLook_data() {
    // The column names must match the QFETCH names in the test. Busy rows carry an invalid colour,
    // which is never compared because the light is hidden then.
    QTest::addColumn<qint64>("code");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("busy");
    QTest::addColumn<QColor>("light");
    QTest::newRow("0") << qint64(0) << "Checking for updates..." << true << QColor();
    QTest::newRow("1") << qint64(1) << "Updating items..." << true << QColor();
    QTest::newRow("2") << qint64(2) << "Up to date" << false << ViewController::kSuccessGreen;
    QTest::newRow("3") << qint64(3) << "Resetting..." << true << QColor();
    QTest::newRow("4") << qint64(4) << "Error reaching the daemon" << false
                       << ViewController::kErrorRed;
    QTest::newRow("5") << qint64(5) << "Error reaching the Quorvane API" << false
                       << ViewController::kErrorRed;
}

void WindowTest::eachCodeHasItsLook() {
    QFETCH(qint64, code);
    QFETCH(QString, text);
    QFETCH(bool, busy);
    QFETCH(QColor, light);
    launch();
    // Start from a look unlike the one expected, so the reply must change it.
    ask(busy ? 5 : 1);
    // For code 2 the window comes from the busy look of 1, and for code 0 from the red look of 5,
    // so a reply that was ignored cannot pass.
    ask(code);
    QCOMPARE(view_->labelStatus->text(), text);
    QCOMPARE(isBusyLook(), busy);
    QCOMPARE(view_->buttonResync->isEnabled(), !busy);
    if (!busy) {
        QVERIFY(view_->imageStatus->isVisible());
        QVERIFY(!view_->progressIndicator->isVisible());
        QCOMPARE(view_->imageStatus->color(), light);
    }
    // Reset must stay usable in each look, also while the window is busy.
    QVERIFY(view_->buttonCacheReset->isEnabled());
}

void WindowTest::codesOutsideTheTableChangeNothing_data() {
    QTest::addColumn<qint64>("code");
    // The daemon's status can hold 6, 7 and 8 as error codes, but the window has no look for them;
    // -1 and 42 lie outside on either side.
    for (qint64 c : {6, 7, 8, -1, 42}) QTest::newRow(QByteArray::number(c)) << c;
}

void WindowTest::codesOutsideTheTableChangeNothing() {
    QFETCH(qint64, code);
    launch();
    // The unknown code is tried from an idle look and later, after ask(0), from a busy one, so a
    // fallback to either look would be caught.
    ask(5);
    ask(code);
    // Shows that the poll really reached the daemon; without it, an unchanged label might only
    // mean that nothing was sent.
    QCOMPARE(daemon_->requests.last(), QStringLiteral("reportStatus"));
    QCOMPARE(view_->labelStatus->text(), QStringLiteral("Error reaching the Quorvane API"));
    QVERIFY(!isBusyLook());
    QCOMPARE(view_->imageStatus->color(), ViewController::kErrorRed);

    ask(0);
    ask(code);
    QCOMPARE(view_->labelStatus->text(), QStringLiteral("Checking for updates..."));
    QVERIFY(isBusyLook());
}

void WindowTest::volumeTextsAreShownAsTheyCome() {
    launch();
    // The texts are the daemon's own strings, shown without being worked out again; only the bar
    // uses the number, 80.0.
    QCOMPARE(view_->labelVolume->text(), QStringLiteral("/srv/cache"));
    QCOMPARE(view_->labelCacheUsed->text(), QStringLiteral("400.0 GB"));
    QCOMPARE(view_->labelCacheRemaining->text(), QStringLiteral("100.0 GB"));
    QCOMPARE(view_->labelProgress->text(), QStringLiteral("80%"));
    QCOMPARE(view_->progressBar->value(), 80);

    // A volume that cannot be measured: the daemon's texts still show, the bar empties.
    daemon_->volume = {{"path", std::string("/missing")},
                       {"usedSpace", std::string("0.0 B")},
                       {"remainingSpace", std::string("0.0 B")},
                       {"readablePercent", std::string("nan%")},
                       {"usagePercent", std::monostate{}}};
    // Asks again at once, as the volume timer would take a minute. The new map lacks the name and
    // both byte counts, and its percentage holds no value, which must empty the bar and not leave
    // it at 80.
    view_->displayVolumeInfo();
    settle();
    QCOMPARE(view_->labelVolume->text(), QStringLiteral("/missing"));
    QCOMPARE(view_->labelProgress->text(), QStringLiteral("nan%"));
    QCOMPARE(view_->progressBar->value(), 0);
}

void WindowTest::aFalseResyncShowsTheDaemonError() {
    launch();
    // Starts from the green look, so the red one below can only come from the failed resync.
    ask(2);
    daemon_->resyncAnswer = false;
    daemon_->code = 7;  // the status poll that follows changes nothing
    view_->buttonResync->click();
    settle();
    QCOMPARE(view_->labelStatus->text(), QStringLiteral("Error reaching the daemon"));
    QCOMPARE(view_->imageStatus->color(), ViewController::kErrorRed);
}

// What styles that give every button a keyboard accelerator do to the texts.
static void addAccelerators(QMessageBox* box) {
    // An ampersand in a button text marks the next letter as its shortcut, so "Cancel" becomes
    // "&Cancel". With the texts changed, the window must recognise the choice by the button and
    // not by its label.
    for (auto* b : box->buttons()) b->setText("&" + b->text());
}

void WindowTest::resetAlertCancelSendsNothing() {
    launch();
    QString title, text, informative;
    QStringList buttons;
    QString defaultButton;
    bool hasIcon = false, modal = false, leftToRight = false;
    // The alert runs its own event loop inside the click below and blocks there. A timer queued
    // beforehand fires within that loop, where it can inspect the box and close it.
    QTimer::singleShot(0, this, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        // Without a box the collected values stay empty, and the comparisons after the click fail.
        if (!box) return;
        title = box->windowTitle();
        text = box->text();
        informative = box->informativeText();
        // Collected before addAccelerators() alters the texts.
        for (auto* b : box->buttons()) buttons << b->text();
        defaultButton = box->defaultButton() ? box->defaultButton()->text() : QString();
        hasIcon = !box->iconPixmap().isNull();
        modal = box->windowModality() == Qt::ApplicationModal;
        auto list = box->buttons();
        // The order is judged by the buttons' places on the screen. The size is checked first, so
        // list[1] is not read when there is only one button.
        leftToRight = list.size() == 2 &&
                      list[0]->mapToGlobal(QPoint()).x() < list[1]->mapToGlobal(QPoint()).x();
        QString folder =
            qEnvironmentVariable("QV_SCREENSHOT_DIR", QCoreApplication::applicationDirPath());
        box->grab().save(folder + "/status-window-reset-alert.png");
        addAccelerators(box);
        for (auto* b : box->buttons()) {
            if (b->text() == "&Cancel") b->click();
        }
    });
    int before = daemon_->requests.size();
    // Returns only after the timer has pressed Cancel, so the values it collected are ready below.
    view_->buttonCacheReset->click();
    QCOMPARE(title, QStringLiteral("Quorvane Cache"));
    QCOMPARE(text, QStringLiteral("Are you sure you want to delete all of the cache data?"));
    QCOMPARE(informative,
             QStringLiteral("Continuing this action will mean you must re-download all previous "
                            "content again. The duration of the re-download will depend on your "
                            "internet connection."));
    QCOMPARE(buttons, (QStringList{"Cancel", "Ok"}));
    QVERIFY(leftToRight);
    QCOMPARE(defaultButton, QStringLiteral("Cancel"));
    QVERIFY(hasIcon);
    QVERIFY(modal);
    // A request would have opened its connection during the click.
    QCOMPARE(view_->connection->findChildren<QLocalSocket*>().size(), 0);
    // This count alone would prove little, because the daemon records a request only when the
    // event loop gets to it; hence the look for open sockets before it.
    QCOMPARE(daemon_->requests.size(), before);
}

void WindowTest::resetAlertOkSendsReset() {
    launch();
    // Queued before the click for the same reason as in the cancel test: the alert blocks until a
    // button is pressed.
    QTimer::singleShot(0, this, [] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        addAccelerators(box);
        for (auto* b : box->buttons()) {
            if (b->text() == "&Ok") b->click();
        }
    });
    view_->buttonCacheReset->click();
    // The click has only started the request, so the test waits until the daemon has recorded it.
    QTRY_COMPARE(daemon_->requests.last(), QStringLiteral("reset"));
    // The daemon ends without answering: the window only logs it.
    settle();
    // A connection closed without a reply counts as one failed request and is logged once.
    QVERIFY(logLines().filter("Error connecting to daemon: ").size() == 1);
}

void WindowTest::unreachableDaemonKeepsTheLastLook() {
    launch();
    ask(2);
    // Removes the socket file, so both requests below fail to connect. settle() still ends,
    // because a failed request drops its socket too.
    daemon_->stop();
    view_->getCurrentStatus();
    view_->displayVolumeInfo();
    settle();
    QCOMPARE(view_->labelStatus->text(), QStringLiteral("Up to date"));
    QVERIFY(!isBusyLook());
    QCOMPARE(view_->imageStatus->color(), ViewController::kSuccessGreen);
    QCOMPARE(view_->labelVolume->text(), QStringLiteral("/srv/cache"));
    QCOMPARE(view_->progressBar->value(), 80);
    QStringList errors = logLines().filter("Error connecting to daemon: ");
    // One line for each of the two failed requests: a failure is logged every time and is not
    // retried.
    QCOMPARE(errors.size(), 2);
}

void WindowTest::theNextRequestReachesARestartedDaemon() {
    launch();
    ask(2);
    daemon_->stop();
    // A request that fails while the daemon is away comes in between, to show that the failure
    // does not block later ones.
    view_->getCurrentStatus();
    settle();
    // Replacing the object also gives an empty request list, which is why exactly one entry is
    // expected below.
    daemon_ = std::make_unique<FakeDaemon>();
    QVERIFY(daemon_->listen(socketPath_));
    ask(5);
    QCOMPARE(daemon_->requests, QStringList{"reportStatus"});
    QCOMPARE(view_->labelStatus->text(), QStringLiteral("Error reaching the Quorvane API"));
}

void WindowTest::aRequestWithoutAReplyIsLoggedAndDropped_data() {
    // The enum travels as an int, which needs no registration with Qt's type system, and is cast
    // back in the test.
    QTest::addColumn<int>("answer");
    QTest::addColumn<QString>("logged");
    QTest::newRow("silent") << int(FakeDaemon::StatusAnswer::silent)
                            << "Error connecting to daemon: the daemon did not answer in time";
    QTest::newRow("error") << int(FakeDaemon::StatusAnswer::error)
                           << "Error connecting to daemon: busy elsewhere";
    // The fake sends "two" as its reply, so this message comes from the type check on the client's
    // side and not from the daemon.
    QTest::newRow("junk") << int(FakeDaemon::StatusAnswer::junk)
                          << "Error connecting to daemon: reply to reportStatus is not an integer";
}

void WindowTest::aRequestWithoutAReplyIsLoggedAndDropped() {
    QFETCH(int, answer);
    QFETCH(QString, logged);
    launch();
    ask(2);
    // A short limit lets the silent row end well within the time settle() waits. It is set after
    // the launch, so the load requests keep the usual limit.
    view_->connection->setTimeout(300);
    daemon_->statusAnswer = static_cast<FakeDaemon::StatusAnswer>(answer);
    view_->getCurrentStatus();
    // The request's connection is closed either way: none is left behind.
    settle();
    // Comparing the whole list checks the wording and also that the failure was logged exactly
    // once.
    QCOMPARE(logLines().filter("Error connecting to daemon: "), QStringList{logged});
    QCOMPARE(view_->labelStatus->text(), QStringLiteral("Up to date"));
}

void WindowTest::screenshots() {
    // Built by hand like the launch test, because the first picture must be taken before a reply
    // ends the busy look.
    window_ = std::make_unique<QMainWindow>();
    window_->setWindowTitle(QStringLiteral("Quorvane Cache"));
    view_ = new ViewController(socketPath_, window_.get());
    window_->setCentralWidget(view_);
    window_->show();
    // Busy: the spinner turns where the light is, and the light shows no colour.
    const QImage busy = savePng(QStringLiteral("status-window-busy.png"));
    // A picture that was not saved or cannot be read back stops the test here, before its pixels
    // are looked at.
    QVERIFY(!busy.isNull());
    QVERIFY(isBusyLook());
    QVERIFY(lightColourIn(busy) != ViewController::kSuccessGreen);
    QVERIFY(lightColourIn(busy) != ViewController::kErrorRed);
    // From here on this follows launch(): the load requests finish first, so a late reply cannot
    // change the look that ask() sets.
    QTRY_COMPARE(daemon_->requests.size(), 4);
    settle();
    ask(2);
    const QImage upToDate = savePng(QStringLiteral("status-window-up-to-date.png"));
    QVERIFY(!upToDate.isNull());
    // PNG keeps colours without loss, so the pixel read back can be compared exactly.
    QCOMPARE(lightColourIn(upToDate), ViewController::kSuccessGreen);
    QCOMPARE(view_->labelStatus->text(), QStringLiteral("Up to date"));
    ask(5);
    const QImage error = savePng(QStringLiteral("status-window-error.png"));
    QVERIFY(!error.isNull());
    QCOMPARE(lightColourIn(error), ViewController::kErrorRed);
    QVERIFY(view_->labelStatus->isVisible());
    QCOMPARE(view_->labelStatus->text(), QStringLiteral("Error reaching the Quorvane API"));
}

// Supplies main() with a QApplication and runs the slots. The moc file is included below because a
// class with Q_OBJECT is declared in this source file and not in a header.
QTEST_MAIN(WindowTest)
#include "window_test.moc"
