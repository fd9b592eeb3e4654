#pragma once
// The status window's content: the daemon's status light and line, the cache volume and the
// resync and reset buttons. Everything it shows comes from the daemon over the control socket.

#include <QColor>
#include <QWidget>

#include <cstdint>
#include <memory>

#include "shared/QVCacheDaemonProtocol.h"

class BusySpinner;
class QAbstractButton;
class DaemonClient;
class QLabel;
class QMessageBox;
class QProgressBar;
class QPushButton;
class QTimer;
class StatusLight;

class ViewController : public QWidget {
    Q_OBJECT
  public:
    static const QColor kSuccessGreen;
    static const QColor kErrorRed;

    // Builds the controls and loads: busy look, connection, volume, resync, then the timers.
    explicit ViewController(QString socketPath, QWidget* parent = nullptr);

    void viewDidLoad();
    void xpcSetup();
    void resync();
    void displayVolumeInfo();
    void getCurrentStatus();
    void updateStatus(std::int64_t code);
    void busyStatus(bool busy);
    void buttonResyncPress();
    void buttonCacheResetPress();

    // The reset confirmation; buttonCacheResetPress runs it modally and resets only when
    // `ok` was clicked. The button itself decides, not its text: styles may add accelerators
    // to the texts, and both buttons share one role to keep their order.
    struct ResetAlert {
        std::unique_ptr<QMessageBox> box;
        QAbstractButton* ok = nullptr;
    };
    ResetAlert makeResetAlert();

    QLabel* labelStatus = nullptr;
    BusySpinner* progressIndicator = nullptr;
    StatusLight* imageStatus = nullptr;
    QPushButton* buttonResync = nullptr;
    QLabel* labelVolume = nullptr;
    QLabel* labelCacheUsed = nullptr;
    QLabel* labelCacheRemaining = nullptr;
    QPushButton* buttonCacheReset = nullptr;
    QProgressBar* progressBar = nullptr;
    QLabel* labelProgress = nullptr;

    DaemonClient* connection = nullptr;
    qv::QVCacheDaemonProtocol* daemon = nullptr;  // the requests go through `connection`
    QTimer* statusTimer = nullptr;
    QTimer* volumeTimer = nullptr;

  private:
    void createControls();

    QString socketPath_;
};
