#include "adapter/QZKEvents.h"

#include <QDebug>

namespace {

constexpr int kStretchMinWidth = 700;     // wider than this
constexpr int kStretchMaxHeight = 300;    // and lower than this
constexpr int kStretchedHeight = 576;

} // namespace

QConnectEvent::QConnectEvent(int type, int message, void* user, void* playInstance, uint64_t playSerial)
    : QEvent(static_cast<QEvent::Type>(type)), message(message), user(user), playInstance(playInstance),
      playSerial(playSerial)
{
}

QCrossDayEvent::QCrossDayEvent(int type, int message, void* user)
    : QEvent(static_cast<QEvent::Type>(type)), message(message), user(user)
{
}

QRGBImageEvent::QRGBImageEvent(int type, int width, int height, QObject* receiver)
    : QEvent(static_cast<QEvent::Type>(type)), receiver(receiver), second(nullptr),
      image(width, height, QImage::Format_RGB32), value(0), handle{nullptr, nullptr}
{
}

QRGBImageEvent::QRGBImageEvent(int type, int width, int height, void* second, unsigned char* bytes)
    : QEvent(static_cast<QEvent::Type>(type)), receiver(nullptr), second(second),
      image(bytes, width, height, width * 3, QImage::Format_RGB888), value(0), handle{nullptr, nullptr}
{
}

bool QZKNeedsStretch(const QImage& image)
{
    return image.width() > kStretchMinWidth && image.height() < kStretchMaxHeight;
}

QImage QZKStretched(const QImage& image)
{
    qDebug("w=%u h=%u \n", static_cast<unsigned>(image.width()), static_cast<unsigned>(kStretchedHeight));
    return image.scaled(image.width(), kStretchedHeight, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

void QRGBImageEvent::StrechImage()
{
    if (QZKNeedsStretch(image))
        image = QZKStretched(image);
}
