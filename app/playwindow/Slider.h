// A slider that jumps to the point the user clicks and tells its owner when the user
// takes it and lets it go. Used for seeking and for the volume.
#pragma once

#include <QSlider>

class Slider : public QSlider
{
    Q_OBJECT
public:
    Slider(QWidget* parent = nullptr, Qt::Orientation orientation = Qt::Horizontal);

    bool isPressed() const { return mPressed; }

signals:
    void mySliderPressed();
    void mySliderReleased();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    int valueAt(double x) const;

    bool mPressed = false;
};
