// quorvane-cache: the status window of the cache daemon.
#include <QApplication>
#include <QCommandLineParser>
#include <QIcon>
#include <QMainWindow>
#include <QTimer>

#include "platform/Log.h"
#include "platform/Paths.h"
#include "shared/StatusTexts.h"
#include "statusapp/ViewController.h"

// Sets up the application, reads the options, chooses the root folder and runs the window until it
// closes. The exit code is that of the event loop.
int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("quorvane-cache"));
    // The title is a view of a whole string literal, so data() ends in the null that fromUtf8
    // needs here.
    QApplication::setApplicationDisplayName(QString::fromUtf8(qv::kWindowTitle.data()));
    QApplication::setApplicationVersion(QStringLiteral(QV_VERSION));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/AppIcon.png")));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Shows the cache daemon's status and volume."));
    parser.addHelpOption();
    parser.addVersionOption();
    QCommandLineOption root(QStringLiteral("root"),
                            QStringLiteral("The root folder of the daemon's files."),
                            QStringLiteral("DIR"));
    parser.addOption(root);
    QCommandLineOption screenshot(
        QStringLiteral("screenshot"),
        QStringLiteral("Save a picture of the window to FILE after a few seconds, then quit."),
        QStringLiteral("FILE"));
    parser.addOption(screenshot);
    // Ends the process itself for help, version or an unknown option; the version text needs the
    // application name and version set above.
    parser.process(app);
    // The root must be settled before controlSocket() is read for the window below. The option
    // takes precedence over the environment.
    if (parser.isSet(root)) {
        qv::Paths::setRoot(parser.value(root).toStdString());
    } else {
        qv::Paths::setRootFromEnvironment();
    }

    QMainWindow window;
    window.setWindowTitle(QString::fromUtf8(qv::kWindowTitle.data()));
    window.setCentralWidget(
        new ViewController(QString::fromStdString(qv::Paths::controlSocket()), &window));
    window.show();
    if (parser.isSet(screenshot)) {
        // Time for the first status and volume answers to arrive and be shown.
        QTimer::singleShot(2500, &window, [&window, file = parser.value(screenshot)] {
            // The exit code tells a calling script whether the picture was written: 0 if it was, 1
            // if not.
            const bool saved = window.grab().save(file);
            QApplication::exit(saved ? 0 : 1);
        });
    }
    int status = app.exec();
    qv::Log::flush();
    return status;
}
