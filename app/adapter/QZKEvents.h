// Custom events that carry the libraries' reports to the windows. Callbacks run on
// library threads and only post these; the windows handle them on the Qt main thread.
#pragma once

#include <QEvent>
#include <QImage>

#include <cstdint>

#include "VQPlayTypes.h"

class QObject;

// Event types used by the adapter (the main window's own open event is 1333).
enum QZKEventType : int {
    kZKEventConnection = 1000,
    kZKEventSearchReply = 1001,
    kZKEventPreviewStatus = 1002,
    kZKEventRecordDetail = 1003,
    kZKEventRecordDayOutline = 1004,
    kZKEventPlayStatus = 1005,
    kZKEventAlarm = 1006,
    kZKEventUpgradeStatus = 1007,
    kZKEventDownloadStatus = 1008,
    kZKEventPicture = 1009,
    kZKEventRemoteTest = 1010,
    kZKEventTalkStatus = 1011,
    kZKEventCrossDay = 1012,
    kZKEventIdLogin = 1013,
    kZKEventTunnel = 1014,
    kZKEventAnalysisAlarm = 1015,
    kZKEventRecordPlayStatus = 1016,
    kZKEventLogQuery = 1017,
};

// Status of a connection (1000), a preview (1002) or a play (1005). A play status
// names the play instance it came from and the serial of that open; the adapter drops
// it at delivery when that play has been stopped in the meantime.
class QConnectEvent : public QEvent {
public:
    QConnectEvent(int type, int message, void* user, void* playInstance = nullptr, uint64_t playSerial = 0);

    int message;
    void* user;
    void* playInstance;
    uint64_t playSerial; // 0: not bound to a play
};

// Day change of a stream (1012).
class QCrossDayEvent : public QEvent {
public:
    QCrossDayEvent(int type, int message, void* user);

    int message;
    void* user;
};

// A picture (1009).
class QRGBImageEvent : public QEvent {
public:
    // An empty 32-bit RGB picture of width x height for the library to fill.
    QRGBImageEvent(int type, int width, int height, QObject* receiver);
    // Wraps caller-owned 24-bit RGB bytes of width x height without copying.
    QRGBImageEvent(int type, int width, int height, void* second, unsigned char* bytes);

    // Pictures wider than 700 and lower than 300 pixels are shown at height 576.
    void StrechImage();

    QObject* receiver;
    void* second;
    QImage image;
    unsigned value;
    // The buffer handed to the library for this picture; lives as long as the event.
    ImageHandle handle;
};

// The rule of StrechImage() for any picture: true when it is scaled to height 576.
bool QZKNeedsStretch(const QImage& image);
QImage QZKStretched(const QImage& image);
