/*
 * Builds the events that carry library reports to the windows. Data blocks of replies, alarms and
 * logs are copied, so such an event no longer depends on the library's buffer, and its destructor
 * frees the copy. Null or oversized data leaves these events in the empty state their initializers
 * set. User pointers are stored as they are and not freed here. Pictures either own their pixels
 * or wrap the caller's, and low, wide ones can be scaled up in height.
 */
#include "adapter/QZKEvents.h"

#include "log/PlayerLog.h"

#include <QDebug>

#include <cstddef>
#include <cstring>

namespace {

constexpr int kStretchMinWidth = 700;     // wider than this
constexpr int kStretchMaxHeight = 300;    // and lower than this
constexpr int kStretchedHeight = 576;
constexpr unsigned kUpgradeProgressCode = 402;
constexpr int kNoChannel = -1;

// A copy of length bytes, or NULL for length 0 unless an empty buffer is asked for.
char* CopyOfData(const void* data, unsigned length, bool bufferForEmptyData)
{
    // The one zeroed byte only makes the pointer non-null; the event's length stays 0, so readers
    // must go by the length.
    if (length == 0)
        return bufferForEmptyData ? new char[1]() : nullptr;
    char* copy = new char[length];
    std::memcpy(copy, data, length);
    return copy;
}

} // namespace

QConnectEvent::QConnectEvent(int type, int message, void* user, void* playInstance, uint64_t playSerial)
    : QEvent(static_cast<QEvent::Type>(type)), message(message), user(user), playInstance(playInstance),
      playSerial(playSerial)
{
}

QDevDataEvent::QDevDataEvent(int type, const void* data, unsigned length, void* user)
    : QEvent(static_cast<QEvent::Type>(type)), data(nullptr), length(0), user(nullptr)
{
    // The limit is inclusive: 1023 bytes are copied, 1024 give the empty event. Non-null data of
    // length 0 passes this test, so that event has no data but still carries its user.
    if (!data || length > kZKDevDataLimit)
        return;
    this->data = CopyOfData(data, length, false);
    this->length = length;
    this->user = user;
}

QDevDataEvent::~QDevDataEvent()
{
    delete[] data;
}

QAlaramEvent::QAlaramEvent(int type, unsigned short code, void* user, const void* data, unsigned length)
    : QAlaramEvent(type, code, user, data, length, false)
{
}

// Both public alarm constructors end up here; the flag decides only what data of length 0 gets.
// The members start empty so that the early return leaves a null pointer, which the destructor may
// delete.
QAlaramEvent::QAlaramEvent(int type, unsigned short code, void* user, const void* data, unsigned length,
                           bool bufferForEmptyData)
    : QEvent(static_cast<QEvent::Type>(type)), code(0), user(nullptr), data(nullptr), length(0)
{
    if (!data || length > kZKAlarmDataLimit)
        return;
    this->code = code;
    this->user = user;
    this->data = CopyOfData(data, length, bufferForEmptyData);
    this->length = length;
}

QAlaramEvent::~QAlaramEvent()
{
    delete[] data;
}

QInAnalysisEvent::QInAnalysisEvent(int type, unsigned short code, void* user, const void* data, unsigned length)
    : QAlaramEvent(type, code, user, data, length, true)
{
}

// By default the data pointer itself is the number: a pointer value of 5 gives value 5, and on a
// 64-bit platform only the low 32 bits are kept.
QFileEvent::QFileEvent(int type, unsigned code, const void* data, void* user, unsigned extra)
    : QEvent(static_cast<QEvent::Type>(type)), code(static_cast<int>(code)),
      value(static_cast<int>(reinterpret_cast<uintptr_t>(data))), channel(kNoChannel), user(user), extra(extra)
{
    // Without its record a 402 is reported like any other code.
    if (code != kUpgradeProgressCode || !data)
        return;
    // The record ends with its progress byte: nothing after it is read.
    QZKUpgradeProgress progress{};
    // Copies 10 bytes: the progress byte lies at offset 9, after two 4-byte integers and the
    // finished flag. Using sizeof the struct would also read its tail padding, 12 bytes in all.
    // Copying also avoids relying on the alignment of data.
    std::memcpy(&progress, data, offsetof(QZKUpgradeProgress, progress) + sizeof progress.progress);
    this->code = progress.finished;
    value = progress.progress;
    channel = progress.channel;
}

QTalkEvent::QTalkEvent(int type, int message, void* user)
    : QEvent(static_cast<QEvent::Type>(type)), message(message), user(user)
{
}

QPlayEvent::QPlayEvent(int type, int message, void* user)
    : QEvent(static_cast<QEvent::Type>(type)), message(message), user(user)
{
}

QIDLoginEvent::QIDLoginEvent(int type, const char* address, unsigned short mediaPort, unsigned short httpPort)
    : QEvent(static_cast<QEvent::Type>(type)), address{}, mediaPort(mediaPort), httpPort(httpPort)
{
    // Copies at most 31 characters into the zeroed 32-byte array, so the last byte stays NUL and a
    // longer address is cut. A null address leaves an empty string.
    if (address)
        std::strncpy(this->address, address, sizeof this->address - 1);
}

QP2PLoginEvent::QP2PLoginEvent(int type, unsigned short status)
    : QEvent(static_cast<QEvent::Type>(type)), status(status)
{
}

QQueryLogEvent::QQueryLogEvent(int type, void* user, const void* data, unsigned length)
    : QEvent(static_cast<QEvent::Type>(type)), user(nullptr), data(nullptr), length(0)
{
    if (!data || length > kZKAlarmDataLimit)
        return;
    this->user = user;
    this->data = CopyOfData(data, length, false);
    this->length = length;
}

QQueryLogEvent::~QQueryLogEvent()
{
    delete[] data;
}

QCrossDayEvent::QCrossDayEvent(int type, int message, void* user)
    : QEvent(static_cast<QEvent::Type>(type)), message(message), user(user)
{
}

// QImage leaves the new pixels uninitialized, so the picture must be filled before it is shown.
QRGBImageEvent::QRGBImageEvent(int type, int width, int height, QObject* receiver)
    : QEvent(static_cast<QEvent::Type>(type)), receiver(receiver), second(nullptr),
      image(width, height, QImage::Format_RGB32), value(0), handle{nullptr, nullptr}
{
}

// The row length is given because QImage otherwise expects rows aligned to 4 bytes: a width of 5
// means 15 bytes here, not 16. The bytes must outlive this image and any copy still sharing them.
QRGBImageEvent::QRGBImageEvent(int type, int width, int height, void* second, unsigned char* bytes)
    : QEvent(static_cast<QEvent::Type>(type)), receiver(nullptr), second(second),
      image(bytes, width, height, width * 3, QImage::Format_RGB888), value(0), handle{nullptr, nullptr}
{
}

// Both limits are exclusive: 704x288 is stretched, 700x288 and 704x300 are not.
bool QZKNeedsStretch(const QImage& image)
{
    return image.width() > kStretchMinWidth && image.height() < kStretchMaxHeight;
}

QImage QZKStretched(const QImage& image)
{
    qCDebug(vqPlayerLog, "w=%u h=%u \n", static_cast<unsigned>(image.width()), static_cast<unsigned>(kStretchedHeight));
    // Only the height changes, so 704x288 becomes 704x576. The fast mode picks existing pixels
    // instead of blending neighbours.
    return image.scaled(image.width(), kStretchedHeight, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

void QRGBImageEvent::StrechImage()
{
    // Scaling yields an image with its own pixels, so a stretched picture no longer refers to
    // wrapped bytes; an unstretched one still does.
    if (QZKNeedsStretch(image))
        image = QZKStretched(image);
}
