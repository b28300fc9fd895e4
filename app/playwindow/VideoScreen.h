// The native child view a play instance draws into. While a play draws here Qt gets
// no paint engine, so it never paints over the pictures.
#pragma once

#include <QWidget>

class VideoScreen : public QWidget
{
    Q_OBJECT
public:
    explicit VideoScreen(QWidget* parent = nullptr);

    QPaintEngine* paintEngine() const override;

    bool mIsRendering = true;
    void* mHandle = nullptr;
    unsigned long long mPlayInstance = 0;

protected:
    void paintEvent(QPaintEvent* event) override;
};
