/*
 * Paints a rounded rectangle over its whole area without an outline; both setters store their
 * value and schedule a repaint. Until a colour is set, the transparent default shows nothing.
 */
#include "statusapp/StatusLight.h"

#include <QPainter>

StatusLight::StatusLight(QWidget* parent) : QWidget(parent) {
    setFixedSize(sizeHint());
}

void StatusLight::setColor(const QColor& color) {
    color_ = color;
    update();
}

void StatusLight::setCornerRadius(qreal radius) {
    radius_ = radius;
    update();
}

void StatusLight::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(color_);
    p.drawRoundedRect(QRectF(rect()), radius_, radius_);
}
