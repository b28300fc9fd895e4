/*
 * Turns the play library's reports and pictures into Qt events or image files. Status callbacks
 * check their context and post an event with its data. A picture for a window takes two steps:
 * ImageSizeCallback allocates an event with its pixel buffer, and ImageEvent completes and posts
 * that same event, which passes ownership to Qt. FileImage needs no event and writes its file
 * before it returns.
 */
#include "adapter/QZKPlayCallbacks.h"

#include "adapter/QZKAdapterTypes.h"
#include "adapter/QZKEvents.h"
#include "adapter/QZKHandOff.h"
#include "adapter/QZKStreamHandle.h"

#include "VQPlayTypes.h"

#include <QCoreApplication>
#include <QImage>
#include <QString>

#include <climits>
#include <cstdint>

namespace {

constexpr unsigned kRecordPlayEnded = 303;
constexpr unsigned kFileImageBmp = 2;
constexpr unsigned kFileImageJpeg = 1;

bool PictureSizeUsable(int width, int height)
{
    return width > 0 && height > 0;
}

} // namespace

void playbackInfo(unsigned message, void* user)
{
    const auto* context = static_cast<const _ZK_PREVIEW_*>(user);
    if (!context || !context->receiver || !context->user)
        return;
    // The queue-low report asks a device record play for more data; a local play has no
    // device to ask, and the report is no news for a window.
    if (message == VQPLAY_MSG_QUEUE_LOW_AGAIN) {
        // The request is made directly on this thread. It does nothing when the context holds no
        // stream handle, as after QZKWithdrawStream.
        QZKAskStreamForMore(context);
        return;
    }
    // The serial lets the application's event filter drop this event if the play is retired while
    // the event is still queued.
    PostFromLibraryThread(context->receiver,
                                new QConnectEvent(kZKEventPlayStatus, static_cast<int>(message), context->user,
                                                  context->playInstance, context->serial));
}

void CrossDayCallback(unsigned message, void* user)
{
    auto* context = static_cast<_ZK_PREVIEW_*>(user);
    if (!context || !context->receiver)
        return;
    // The event carries the context pointer itself, not the context's user, which is why user is
    // not tested above.
    PostFromLibraryThread(context->receiver,
                                new QCrossDayEvent(kZKEventCrossDay, static_cast<int>(message), context));
}

void RecordStatusCallback(unsigned message, void* user)
{
    const auto* context = static_cast<const _ZK_PREVIEW_*>(user);
    if (message != kRecordPlayEnded || !context || !context->receiver || !context->user)
        return;
    PostFromLibraryThread(context->receiver,
                                new QConnectEvent(kZKEventPlayStatus, static_cast<int>(message), context->user,
                                                  context->playInstance, context->serial));
}

ImageHandle* ImageSizeCallback(int width, int height, void* receiver)
{
    if (!PictureSizeUsable(width, height))
        return nullptr;
    auto* event = new QRGBImageEvent(kZKEventPicture, width, height, static_cast<QObject*>(receiver));
    // QImage reports a failed allocation as a null image; the event is then deleted here because
    // nobody else has seen it yet.
    if (event->image.isNull()) {
        delete event;
        return nullptr;
    }
    event->handle.pixels = event->image.bits();
    // The handle lies inside the event and points back to it, so it must not be deleted on its own
    // and is gone once the event is.
    event->handle.second = event;
    return &event->handle;
}

void ImageEvent(void* event, unsigned value, char*, void* data)
{
    auto* picture = static_cast<QRGBImageEvent*>(event);
    if (!picture)
        return;
    // All fields are set before the event is posted: from then on the main thread may handle and
    // delete it at any moment.
    picture->second = data;
    picture->value = value;
    picture->StrechImage();
    // Without a receiver no queue takes the event over, so it is freed here.
    if (!picture->receiver) {
        delete picture;
        return;
    }
    PostFromLibraryThread(picture->receiver, picture);
}

ImageHandle* FileImageSizeCallback(int width, int height, void* out)
{
    if (!out || !PictureSizeUsable(width, height))
        return nullptr;
    auto* image = new QImage(width, height, QImage::Format_RGB32);
    if (image->isNull()) {
        delete image;
        return nullptr;
    }
    *static_cast<QImage**>(out) = image;
    // The handle only borrows the pixels, so it is of no use once the picture is deleted.
    return new ImageHandle{image->bits(), nullptr};
}

void FileImage(unsigned kind, int width, int height, long length, unsigned char* pixels, char* path, void*)
{
    // The bound on width keeps width * 4, the bytes per line given to QImage below, within an int.
    if (!pixels || length <= 0 || !path || !PictureSizeUsable(width, height) || width > INT_MAX / 4)
        return;
    // The pixels are read as width x height 32-bit values: a shorter buffer is refused.
    const int64_t needed = static_cast<int64_t>(width) * height * 4;
    // Computed in 64 bits, 1920 x 1080 needs 8294400 bytes.
    if (static_cast<int64_t>(length) < needed)
        return;
    // This QImage uses the caller's buffer without copying it, which is enough because saving ends
    // before the return.
    QImage image(pixels, width, height, width * 4, QImage::Format_RGB32);
    if (QZKNeedsStretch(image))
        image = QZKStretched(image);
    QString target = QString::fromUtf8(path);
    if (kind == kFileImageBmp) {
        // "shot.png" becomes "shot.bmp". The format is also passed to save, so it does not depend
        // on the file name.
        target.replace(QStringLiteral(".png"), QStringLiteral(".bmp"));
        image.save(target, "bmp");
    } else if (kind == kFileImageJpeg) {
        target.replace(QStringLiteral(".png"), QStringLiteral(".jpg"));
        image.save(target, "jpg");
    } else {
        image.save(target, "png");
    }
}
