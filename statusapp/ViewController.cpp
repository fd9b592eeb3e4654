/*
 * Builds the status window's controls and keeps them in step with the daemon. Requests go out
 * through one DaemonClient, at start, on timers and on button presses, and their callbacks write
 * the answers into the widgets. Status codes, whether reported by the daemon or chosen here after
 * a resync or reset, pass through updateStatus, which sets the look and the text together. The
 * controls and the connection must exist before the first request, and callbacks hold a QPointer
 * because an answer can come after the window is gone.
 */
#include "statusapp/ViewController.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPixmap>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

#include "platform/Log.h"
#include "shared/StatusTexts.h"
#include "statusapp/BusySpinner.h"
#include "statusapp/DaemonClient.h"
#include "statusapp/StatusLight.h"

const QColor ViewController::kSuccessGreen =
    QColor::fromRgbF(76 / 255.0, 217 / 255.0, 100 / 255.0, 1.0);
const QColor ViewController::kErrorRed = QColor::fromRgbF(1.0, 59 / 255.0, 48 / 255.0, 1.0);

namespace {

QString qs(std::string_view s) {
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// Gives text entries as they are and numbers in Qt's default format, so 42.5 becomes "42.5". A
// missing key or an entry of another type gives an empty string, which clears the label.
QString entryText(const qv::VolumeInformation& info, const char* key) {
    auto it = info.find(key);
    if (it == info.end()) return {};
    if (const auto* s = std::get_if<std::string>(&it->second)) return QString::fromStdString(*s);
    if (const auto* d = std::get_if<double>(&it->second)) return QString::number(*d);
    return {};
}

// Only an entry stored as a double counts; a missing key or a text such as "42" gives 0.
double entryNumber(const qv::VolumeInformation& info, const char* key) {
    auto it = info.find(key);
    if (it == info.end()) return 0;
    if (const auto* d = std::get_if<double>(&it->second)) return *d;
    return 0;
}

QLabel* caption(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

}  // namespace

ViewController::ViewController(QString socketPath, QWidget* parent)
    : QWidget(parent), socketPath_(std::move(socketPath)) {
    // viewDidLoad uses the widgets right away, so they have to be created first.
    createControls();
    viewDidLoad();
}

void ViewController::createControls() {
    imageStatus = new StatusLight(this);
    progressIndicator = new BusySpinner(this);
    labelStatus = new QLabel(this);
    QFont statusFont = labelStatus->font();
    statusFont.setPointSizeF(statusFont.pointSizeF() * 1.25);
    statusFont.setBold(true);
    labelStatus->setFont(statusFont);

    labelVolume = new QLabel(this);
    labelCacheUsed = new QLabel(this);
    labelCacheRemaining = new QLabel(this);
    for (QLabel* l : {labelVolume, labelCacheUsed, labelCacheRemaining}) {
        l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    }
    progressBar = new QProgressBar(this);
    progressBar->setRange(0, 100);
    progressBar->setTextVisible(false);
    labelProgress = new QLabel(this);
    // Room for the widest usual text keeps the bar from changing width as the share grows from
    // "9%" to "100%".
    labelProgress->setMinimumWidth(labelProgress->fontMetrics().horizontalAdvance("100%") + 4);

    buttonResync = new QPushButton(tr("Resync Now"), this);
    buttonCacheReset = new QPushButton(tr("Reset Cache..."), this);
    connect(buttonResync, &QPushButton::clicked, this, &ViewController::buttonResyncPress);
    connect(buttonCacheReset, &QPushButton::clicked, this, &ViewController::buttonCacheResetPress);

    // The light and the spinner sit side by side, but busyStatus shows just one of them. Both are
    // 22 by 22, so the text does not shift when they swap.
    auto* statusRow = new QHBoxLayout;
    statusRow->addWidget(imageStatus);
    statusRow->addWidget(progressIndicator);
    statusRow->addSpacing(6);
    statusRow->addWidget(labelStatus, 1);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->addWidget(caption(tr("Volume:"), this), 0, 0);
    // The texts span two columns; in the usage row the bar takes the first of these and the
    // percentage the second.
    grid->addWidget(labelVolume, 0, 1, 1, 2);
    grid->addWidget(caption(tr("Used:"), this), 1, 0);
    grid->addWidget(labelCacheUsed, 1, 1, 1, 2);
    grid->addWidget(caption(tr("Remaining:"), this), 2, 0);
    grid->addWidget(labelCacheRemaining, 2, 1, 1, 2);
    grid->addWidget(caption(tr("Usage:"), this), 3, 0);
    grid->addWidget(progressBar, 3, 1);
    grid->addWidget(labelProgress, 3, 2);
    grid->setColumnStretch(1, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(buttonCacheReset);
    buttons->addStretch(1);
    buttons->addWidget(buttonResync);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(20, 18, 20, 18);
    layout->setSpacing(14);
    layout->addLayout(statusRow);
    layout->addLayout(grid);
    layout->addLayout(buttons);
    setMinimumWidth(420);
}

void ViewController::viewDidLoad() {
    // The light's constructor has fixed its size, so the width is valid before any layout: 22
    // gives a radius of 11, a circle.
    imageStatus->setCornerRadius(imageStatus->width() / 2.0);
    busyStatus(true);
    // Must come before the first request, because daemon is null until then.
    xpcSetup();
    displayVolumeInfo();
    resync();
    statusTimer = new QTimer(this);
    // The status is asked for every 10 seconds and the volume every 60; the calls above cover the
    // time before the first ticks.
    statusTimer->setInterval(10000);
    connect(statusTimer, &QTimer::timeout, this, &ViewController::getCurrentStatus);
    statusTimer->start();
    volumeTimer = new QTimer(this);
    volumeTimer->setInterval(60000);
    connect(volumeTimer, &QTimer::timeout, this, &ViewController::displayVolumeInfo);
    volumeTimer->start();
}

void ViewController::xpcSetup() {
    connection = new DaemonClient(socketPath_, this);
    // The display keeps what it showed; the next timer tick tries again.
    connection->setErrorHandler([](const QString& error) {
        qv::log("Error connecting to daemon: {}", error.toStdString());
    });
    // Both pointers name the same object, which is a child of this widget and is deleted with it.
    daemon = connection;
}

// Sends three requests, each on its own connection, so their answers may arrive in any order. A
// true answer to the resync shows code 0, a false one code 4; a request that gets no answer
// reaches only the error handler and leaves the display alone.
void ViewController::resync() {
    QPointer<ViewController> self(this);
    daemon->resync([self](bool ok) {
        if (self) self->updateStatus(ok ? 0 : 4);
    });
    displayVolumeInfo();
    getCurrentStatus();
}

void ViewController::displayVolumeInfo() {
    QPointer<ViewController> self(this);
    daemon->getVolumeInformation([self](qv::VolumeInformation info) {
        if (!self) return;
        // The text labels take the daemon's wording, while this number drives only the bar: 42.6
        // shows as 43 and 120 as 100. NaN and infinity are sorted out before lround, which has no
        // usable result for them.
        double usage = entryNumber(info, "usagePercent");
        self->labelVolume->setText(entryText(info, "path"));
        self->labelCacheUsed->setText(entryText(info, "usedSpace"));
        self->labelCacheRemaining->setText(entryText(info, "remainingSpace"));
        self->labelProgress->setText(entryText(info, "readablePercent"));
        // The bar ignores values outside its range; an unknown share shows as empty.
        self->progressBar->setValue(
            std::isfinite(usage) ? static_cast<int>(std::lround(std::clamp(usage, 0.0, 100.0)))
                                 : 0);
    });
}

void ViewController::getCurrentStatus() {
    QPointer<ViewController> self(this);
    daemon->reportStatus([self](std::int64_t code) {
        if (self) self->updateStatus(code);
    });
}

// Code 2, for example, enables the resync button, swaps the spinner for a green light and shows
// "Up to date".
void ViewController::updateStatus(std::int64_t code) {
    auto display = qv::statusDisplayForCode(code);
    // Leaving before any widget is touched keeps the look and the text of the last known code
    // together.
    if (!display) return;
    switch (display->look) {
        case qv::StatusLook::busy:
            busyStatus(true);
            progressIndicator->setVisible(true);
            break;
        case qv::StatusLook::success:
            busyStatus(false);
            imageStatus->setColor(kSuccessGreen);
            break;
        case qv::StatusLook::error:
            busyStatus(false);
            imageStatus->setColor(kErrorRed);
            break;
    }
    labelStatus->setText(qs(display->text));
}

// Resync is blocked while busy and free again after success or an error, so a failed run can be
// repeated. The reset button is not affected.
void ViewController::busyStatus(bool busy) {
    if (busy) {
        buttonResync->setEnabled(false);
        imageStatus->setVisible(false);
        progressIndicator->startAnimation();
        progressIndicator->setVisible(true);
    } else {
        buttonResync->setEnabled(true);
        // Hidden only: the animation keeps running for the next busy look.
        progressIndicator->setVisible(false);
        imageStatus->setVisible(true);
    }
}

void ViewController::buttonResyncPress() {
    resync();
}

ViewController::ResetAlert ViewController::makeResetAlert() {
    auto alert = std::make_unique<QMessageBox>(this);
    alert->setWindowTitle(qs(qv::kWindowTitle));
    alert->setIconPixmap(QPixmap(QStringLiteral(":/AppIcon.png"))
                             .scaled(64, 64, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    alert->setText(qs(qv::kResetAlertMessage));
    alert->setInformativeText(qs(qv::kResetAlertInformative));
    // One role for both keeps them in the order they were added on every platform style.
    QPushButton* cancel = alert->addButton(qs(qv::kResetCancelButton), QMessageBox::ActionRole);
    QPushButton* ok = alert->addButton(qs(qv::kResetOkButton), QMessageBox::ActionRole);
    // With Cancel as default, pressing Enter does not delete the cache. The escape button has to
    // be named because neither button has a reject role from which Qt could pick one.
    alert->setDefaultButton(cancel);
    alert->setEscapeButton(cancel);
    alert->setWindowModality(Qt::ApplicationModal);
    // The box owns the button, so ok is valid only as long as the box lives.
    return {std::move(alert), ok};
}

void ViewController::buttonCacheResetPress() {
    auto alert = makeResetAlert();
    // exec() runs its own event loop, so the timers and the daemon's answers keep updating the
    // window behind the alert.
    alert.box->exec();
    // Only the second button, "Ok", resets; "Cancel" and closing the alert do nothing.
    if (alert.box->clickedButton() != alert.ok) return;
    QPointer<ViewController> self(this);
    // Success shows code 0, the busy look, until a later status answer replaces it; false shows
    // the error of code 4.
    daemon->reset([self](bool ok) {
        if (self) self->updateStatus(ok ? 0 : 4);
    });
}
