#pragma once
// The status light: a filled shape in one colour, round once its corner radius is half its width.

#include <QColor>
#include <QWidget>

class StatusLight : public QWidget {
    Q_OBJECT
  public:
    explicit StatusLight(QWidget* parent = nullptr);

    void setColor(const QColor& color);
    QColor color() const { return color_; }
    void setCornerRadius(qreal radius);
    qreal cornerRadius() const { return radius_; }
    QSize sizeHint() const override { return {22, 22}; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QColor color_{Qt::transparent};
    qreal radius_ = 0;
};
