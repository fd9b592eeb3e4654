/*
 * Declares a fixed-size widget whose timer is its running state: starting or stopping the
 * animation starts or stops the timer, and visibility is left to the owner.
 */
#pragma once
// An indeterminate busy indicator: spokes that turn while animating.

#include <QTimer>
#include <QWidget>

class BusySpinner : public QWidget {
    Q_OBJECT
  public:
    explicit BusySpinner(QWidget* parent = nullptr);

    void startAnimation();
    void stopAnimation();
    bool isAnimating() const { return timer_.isActive(); }
    QSize sizeHint() const override { return {22, 22}; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QTimer timer_;
    int step_ = 0;
};
