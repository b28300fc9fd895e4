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

// Copying limits of the events that carry data: alarm, analysis and log data up to
// 0xFFFFF bytes, search replies and records up to 1023 bytes. Larger data gives an
// event without data rather than no event.
constexpr unsigned kZKAlarmDataLimit = 0xFFFFF;
constexpr unsigned kZKDevDataLimit = 1023;

// A search reply (1001), a record detail (1003) or a record day outline (1004). The copy
// belongs to the event. A NULL or oversized data pointer gives an empty event (no data,
// length 0, no user): the search uses it as its end mark.
class QDevDataEvent : public QEvent {
public:
    QDevDataEvent(int type, const void* data, unsigned length, void* user);
    ~QDevDataEvent() override;
    QDevDataEvent(const QDevDataEvent&) = delete;
    QDevDataEvent& operator=(const QDevDataEvent&) = delete;

    char* data;
    unsigned length;
    void* user;
};

// An alarm report (1006) or a remote-test result (1010). Data up to kZKAlarmDataLimit
// bytes is copied (length 0: no buffer); otherwise code, user, data and length are 0.
class QAlaramEvent : public QEvent {
public:
    QAlaramEvent(int type, unsigned short code, void* user, const void* data, unsigned length);
    ~QAlaramEvent() override;
    QAlaramEvent(const QAlaramEvent&) = delete;
    QAlaramEvent& operator=(const QAlaramEvent&) = delete;

    unsigned short code;
    void* user;
    char* data;
    unsigned length;

protected:
    QAlaramEvent(int type, unsigned short code, void* user, const void* data, unsigned length,
                 bool bufferForEmptyData);
};

// An analysis alarm (1015): the rules of QAlaramEvent, except that data of length 0
// still gets an (empty) buffer.
class QInAnalysisEvent : public QAlaramEvent {
public:
    QInAnalysisEvent(int type, unsigned short code, void* user, const void* data, unsigned length);
};

// The network library's progress record of one camera's upgrade (message 402).
struct QZKUpgradeProgress {
    int32_t size;
    int32_t channel;
    int8_t finished;
    int8_t progress;
};

// Upgrade status (1007) or download status (1008). For code 402 data points to a
// QZKUpgradeProgress: code = its finished flag, value = its progress, channel = its
// channel. Any other code: code, value = data read as an int, channel -1.
class QFileEvent : public QEvent {
public:
    QFileEvent(int type, unsigned code, const void* data, void* user, unsigned extra);

    int code;
    int value;
    int channel;
    void* user;
    unsigned extra;
};

// Talk status (1011).
class QTalkEvent : public QEvent {
public:
    QTalkEvent(int type, int message, void* user);

    int message;
    void* user;
};

// Record-play status of a device (1016).
class QPlayEvent : public QEvent {
public:
    QPlayEvent(int type, int message, void* user);

    int message;
    void* user;
};

// Result of a device-id lookup (1013): the address always ends with a NUL.
class QIDLoginEvent : public QEvent {
public:
    QIDLoginEvent(int type, const char* address, unsigned short mediaPort, unsigned short httpPort);

    char address[32];
    unsigned short mediaPort;
    unsigned short httpPort;
};

// Result of a tunnel request (1014).
class QP2PLoginEvent : public QEvent {
public:
    QP2PLoginEvent(int type, unsigned short status);

    unsigned short status;
};

// Result of a log query (1017): the rules of QAlaramEvent without a code.
class QQueryLogEvent : public QEvent {
public:
    QQueryLogEvent(int type, void* user, const void* data, unsigned length);
    ~QQueryLogEvent() override;
    QQueryLogEvent(const QQueryLogEvent&) = delete;
    QQueryLogEvent& operator=(const QQueryLogEvent&) = delete;

    void* user;
    char* data;
    unsigned length;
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
