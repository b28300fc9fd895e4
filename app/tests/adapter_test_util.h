// Helpers shared by the adapter's tests.
#pragma once

#include "adapter/QZKAdapterTypes.h"
#include "adapter/QZKEvents.h"
#include "adapter/QZKFactory.h"
#include "adapter/QZKosAdapter.h"

#include "VQPlay.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QObject>
#include <QThread>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace vqadaptertest {

// Plays that need a real local-file play instance wait for the play library to build
// that kind.
inline bool LocalFileKindBuilt()
{
    VQPlayHandle play = VQPlayCreatePlayInstance(VQPLAY_KIND_LOCAL_FILE);
    if (!play)
        return false;
    VQPlayDestroyPlayInstance(play);
    return true;
}

#define VQ_SKIP_WITHOUT_LOCAL_FILE_KIND()                                                                   \
    do {                                                                                                    \
        if (!vqadaptertest::LocalFileKindBuilt())                                                           \
            GTEST_SKIP() << "waits for the local-file play instance: VQPlayCreatePlayInstance(0) returns " \
                            "NULL in this build of the play library";                                       \
    } while (0)

// What a window would see of one custom event.
struct SeenEvent {
    int type = 0;
    int message = 0;
    void* user = nullptr;
    void* playInstance = nullptr;
    bool onMainThread = false;
    QSize pictureSize;
    unsigned value = 0;
    void* second = nullptr;
    // Device events: code, channel and extra of status records, the copied data.
    int code = 0;
    int channel = 0;
    unsigned extra = 0;
    bool hasData = false;
    QByteArray data;
    unsigned length = 0;
    QByteArray address;
    unsigned short mediaPort = 0;
    unsigned short httpPort = 0;
    unsigned short status = 0;
};

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
#endif

// In thread-sanitizer builds that link qt_thread_sanitizer_sync.cpp: the receiving side of
// the hand-over that postEvent does under Qt's own lock (nothing in other builds).
inline void SanitizerAcquireEvent(QEvent* event)
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(event);
#else
    (void)event;
#endif
}

// Records the adapter's custom events as a play window would receive them.
class EventSink : public QObject {
public:
    std::vector<SeenEvent> seen;

protected:
    void customEvent(QEvent* event) override
    {
        SanitizerAcquireEvent(event);
        SeenEvent s;
        s.type = event->type();
        s.onMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        if (auto* status = dynamic_cast<QConnectEvent*>(event)) {
            s.message = status->message;
            s.user = status->user;
            s.playInstance = status->playInstance;
        } else if (auto* day = dynamic_cast<QCrossDayEvent*>(event)) {
            s.message = day->message;
            s.user = day->user;
        } else if (auto* picture = dynamic_cast<QRGBImageEvent*>(event)) {
            s.pictureSize = picture->image.size();
            s.value = picture->value;
            s.second = picture->second;
        } else if (auto* data = dynamic_cast<QDevDataEvent*>(event)) {
            Keep(s, data->data, data->length);
            s.user = data->user;
        } else if (auto* alarm = dynamic_cast<QAlaramEvent*>(event)) {
            Keep(s, alarm->data, alarm->length);
            s.code = alarm->code;
            s.user = alarm->user;
        } else if (auto* file = dynamic_cast<QFileEvent*>(event)) {
            s.code = file->code;
            s.value = static_cast<unsigned>(file->value);
            s.channel = file->channel;
            s.user = file->user;
            s.extra = file->extra;
        } else if (auto* talk = dynamic_cast<QTalkEvent*>(event)) {
            s.message = talk->message;
            s.user = talk->user;
        } else if (auto* play = dynamic_cast<QPlayEvent*>(event)) {
            s.message = play->message;
            s.user = play->user;
        } else if (auto* login = dynamic_cast<QIDLoginEvent*>(event)) {
            s.address = QByteArray(login->address, sizeof login->address);
            s.mediaPort = login->mediaPort;
            s.httpPort = login->httpPort;
        } else if (auto* tunnel = dynamic_cast<QP2PLoginEvent*>(event)) {
            s.status = tunnel->status;
        } else if (auto* log = dynamic_cast<QQueryLogEvent*>(event)) {
            Keep(s, log->data, log->length);
            s.user = log->user;
        }
        seen.push_back(s);
    }

private:
    static void Keep(SeenEvent& s, const char* data, unsigned length)
    {
        s.hasData = data != nullptr;
        s.length = length;
        if (data)
            s.data = QByteArray(data, static_cast<int>(length));
    }
};

// Delivers posted events until `done` holds or the time is up.
template <typename Done>
bool PumpUntil(Done done, int milliseconds = 3000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > milliseconds)
            return false;
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// Delivers what is queued now (several rounds, bounded).
inline void PumpQueued()
{
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
}

// A handle built by hand: with or without an adapter object.
inline std::unique_ptr<QZKwinFactory> HandleWithAdapter(bool withAdapter = true)
{
    auto handle = std::make_unique<QZKwinFactory>();
    if (withAdapter)
        handle->adapter = handle->CreateAdaptetLib();
    return handle;
}

inline QZKFileListEntry ZeroEntry()
{
    QZKFileListEntry entry;
    std::memset(&entry, 0, sizeof entry);
    return entry;
}

} // namespace vqadaptertest
