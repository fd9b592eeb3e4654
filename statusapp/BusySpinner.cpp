/*
 * Draws twelve spokes around the centre of the widget and moves the darkest one on by one place at
 * each timer tick. The timer changes only step_ and asks for a repaint; paintEvent derives each
 * spoke's shade from that step.
 */
#include "statusapp/BusySpinner.h"

#include <QPainter>

namespace {
constexpr int kSpokes = 12;
}

BusySpinner::BusySpinner(QWidget* parent) : QWidget(parent) {
    setFixedSize(sizeHint());
    // At 80 ms a step, the twelve spokes make a full turn in 960 ms.
    timer_.setInterval(80);
    connect(&timer_, &QTimer::timeout, this, [this] {
        step_ = (step_ + 1) % kSpokes;
        update();
    });
}

void BusySpinner::startAnimation() {
    timer_.start();
}

void BusySpinner::stopAnimation() {
    timer_.stop();
}

void BusySpinner::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.translate(width() / 2.0, height() / 2.0);
    const qreal outer = qMin(width(), height()) / 2.0 - 1;
    QColor base = palette().color(QPalette::WindowText);
    for (int i = 0; i < kSpokes; ++i) {
        QColor c = base;
        // The spoke at the current step is darkest; the ones behind it fade out.
        int age = (step_ - i + kSpokes) % kSpokes;
        // At step 3, spoke 3 has age 0 and alpha 1.0, spoke 2 about 0.93, and spoke 4, with age
        // 11, about 0.22.
        c.setAlphaF(1.0 - age / static_cast<double>(kSpokes) * 0.85);
        p.setPen(QPen(c, 2.2, Qt::SolidLine, Qt::RoundCap));
        p.save();
        p.rotate(i * 360.0 / kSpokes);
        p.drawLine(QPointF(0, -outer * 0.45), QPointF(0, -outer));
        p.restore();
    }
}
