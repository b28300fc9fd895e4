/*
 * Routes what the network library reports to the window or play instance it belongs to. Each
 * callback casts its untyped user pointer to the record it stands for, checks it, and then posts
 * an event, calls into the QZKWin or passes media data on. Frames from the device go through
 * InputFrame and microphone data goes back through dual_speak_callback, both directly on the
 * calling thread without the event queue.
 */
#include "adapter/QZKNetCallbacks.h"

#include "adapter/QZKAdapterTypes.h"
#include "adapter/QZKDeviceCalls.h"
#include "adapter/QZKEvents.h"
#include "adapter/QZKHandOff.h"
#include "adapter/QZKWin.h"

#include <climits>
#include <cstdint>

namespace {

constexpr unsigned kLastConnectionMessage = 109;
constexpr unsigned kFirstPreviewMessage = 200;
constexpr unsigned kLastPreviewMessage = 207;
constexpr unsigned kRecordPlayEnd = 303;
constexpr unsigned kRecordPlayStatusA = 306;
constexpr unsigned kRecordPlayStatusB = 307;
constexpr unsigned kRecordDetailSize = 56;
constexpr unsigned kRecordDayOutlineSize = 12;
constexpr int kFrameRefused = -1;
constexpr unsigned kNoExtra = 0;

bool IsRecordPlayMessage(unsigned message)
{
    return message == kRecordPlayEnd || message == kRecordPlayStatusA || message == kRecordPlayStatusB;
}

// Hands one frame to a play instance: the play library's answer, -1 when it cannot be
// handed on.
int InputFrame(void* play, const void* frame, unsigned length)
{
    // The play library takes the length as an int, so a larger unsigned value would arrive there
    // as a negative number.
    if (!play || length > static_cast<unsigned>(INT_MAX))
        return kFrameRefused;
    return QZKDeviceLibrary::Calls().inputNetFrame(
        play, static_cast<__VQ_FRAME_S__*>(const_cast<void*>(frame)), static_cast<int>(length));
}

void PostRecordCopy(int type, const void* record, unsigned size, unsigned copySize, void* user)
{
    const auto* query = static_cast<const QZKRecordQuery*>(user);
    // A longer record is accepted and only its first copySize bytes are handed on: with a copySize
    // of 56, a 60-byte record gives 56 bytes and a 40-byte one gives no event.
    if (!query || !query->receiver || !query->user || !record || size < copySize)
        return;
    PostFromLibraryThread(query->receiver, new QDevDataEvent(type, record, copySize, query->user));
}

} // namespace

void ConnectionCallback(unsigned message, void* user)
{
    if (!user)
        return;
    // The message number decides what user points to: a QZKWin in this range, a _ZK_PREVIEW_ in
    // the branches below. The number must be tested before the cast, and shifting a limit would
    // read one type as the other.
    if (message <= kLastConnectionMessage) {
        static_cast<QZKWin*>(user)->PostConnectionEvent(static_cast<int>(message));
    } else if (message >= kFirstPreviewMessage && message <= kLastPreviewMessage) {
        const auto* context = static_cast<const _ZK_PREVIEW_*>(user);
        if (context->receiver && context->user)
            PostFromLibraryThread(context->receiver,
                                  new QConnectEvent(kZKEventPreviewStatus, static_cast<int>(message), context->user));
    } else if (IsRecordPlayMessage(message)) {
        const auto* context = static_cast<const _ZK_PREVIEW_*>(user);
        // The event goes out through the owner, so the context's own receiver and user are not
        // needed here.
        if (context->owner)
            context->owner->PostPlayEvent(static_cast<int>(message));
    }
}

void AlarmRptCallback(unsigned short code, const char* data, unsigned length, void* adapter)
{
    if (adapter)
        static_cast<QZKWin*>(adapter)->AlarmEvent(code, data, length);
}

void DataCallback(void* frame, unsigned length, void* user)
{
    const auto* context = static_cast<const _ZK_PREVIEW_*>(user);
    // The answer of InputFrame is dropped because this callback has no return value: a preview
    // frame that is refused is not offered again through it.
    if (context && context->playInstance)
        InputFrame(context->playInstance, frame, length);
}

int RecordPlayDataCallback(const void* frame, unsigned length, void* user)
{
    const auto* context = static_cast<const _ZK_PREVIEW_*>(user);
    if (!context || !context->playInstance)
        return 0;
    // Only -1 counts as a refusal. Any other answer of the play library, 0 included, is reported
    // as taken.
    return InputFrame(context->playInstance, frame, length) == kFrameRefused ? 0 : 1;
}

void QueryRecordDetailCallback(const void* record, unsigned size, void* query)
{
    PostRecordCopy(kZKEventRecordDetail, record, size, kRecordDetailSize, query);
}

void QueryRecordDayOutlineCallback(const void* record, unsigned size, void* query)
{
    PostRecordCopy(kZKEventRecordDayOutline, record, size, kRecordDayOutlineSize, query);
}

void QueryRecordCallback(const void* record, unsigned size, void* query)
{
    // The size alone tells the kinds apart: 12 bytes is a day outline and 56 a detail. A 20-byte
    // record goes to the detail callback and is dropped there as too short.
    if (size == kRecordDayOutlineSize)
        QueryRecordDayOutlineCallback(record, size, query);
    else
        QueryRecordDetailCallback(record, size, query);
}

void RemoteTestCallback(unsigned short type, void* data, unsigned length, void* adapter)
{
    if (adapter)
        static_cast<QZKWin*>(adapter)->RemoteEvent(type, data, length);
}

void RemoteUpgradeCallback(unsigned code, uintptr_t param, void* adapter)
{
    // The number travels in the pointer argument, which must not be followed as an address on the
    // strength of its type.
    if (adapter)
        static_cast<QZKWin*>(adapter)->PostUpdateEvent(code, reinterpret_cast<void*>(param));
}

void DownloadRecordStatusCallback(unsigned code, unsigned value, void* download)
{
    DownloadRecordStatusCallbackEx(static_cast<int>(code), static_cast<int>(value), kNoExtra, download);
}

void DownloadRecordStatusCallbackEx(int code, int value, int extra, void* user)
{
    const auto* download = static_cast<const _ZK_DOWNLOAD_*>(user);
    if (!download || !download->receiver || !download->user)
        return;
    // The status value is packed into the event's data pointer, so it is a number and not an
    // address to read from. The cast to unsigned comes first to prevent sign extension: with
    // 64-bit pointers, -1 becomes 0xFFFFFFFF rather than all ones.
    const void* valueAsData = reinterpret_cast<const void*>(static_cast<uintptr_t>(static_cast<unsigned>(value)));
    PostFromLibraryThread(download->receiver,
                          new QFileEvent(kZKEventDownloadStatus, static_cast<unsigned>(code), valueAsData,
                                         download->user, static_cast<unsigned>(extra)));
}

void ZKNetQueryLogCallbackFun(void* data, unsigned length, void* receiver)
{
    if (!receiver)
        return;
    auto* window = static_cast<QObject*>(receiver);
    PostFromLibraryThread(window, new QQueryLogEvent(kZKEventLogQuery, receiver, data, length));
}

void DualtalkDataCallback(const char* frame, unsigned length, void* user)
{
    const auto* talk = static_cast<const _ZK_DUALTALk_*>(user);
    if (!talk)
        return;
    // A missing frame or a zero length is enough to be taken as the end. A NULL play instance
    // needs no test here, since InputFrame refuses it.
    if (frame && length) {
        InputFrame(talk->playInstance, frame, length);
        return;
    }
    // The talk's end: the library calls this once, after its message 350.
    if (talk->receiver && talk->user)
        PostFromLibraryThread(talk->receiver,
                              new QTalkEvent(kZKEventTalkStatus, static_cast<int>(VQNET_MSG_DUALTALK_CLOSED), talk->user));
}

int dual_speak_callback(int length, const char* data, void* user)
{
    const auto* talk = static_cast<const _ZK_DUALTALk_*>(user);
    // The length must be positive before the cast to unsigned, which would turn -1 into 4294967295
    // bytes.
    if (talk && data && length > 0)
        QZKDeviceLibrary::Calls().sendDualtalkData(talk->netHandle, data, static_cast<unsigned>(length));
    return 0;
}

bool P2PTunnelReqCallback(const void* status, int, void* receiver)
{
    // The number is read from status now, on the library thread, so the event does not depend on
    // that memory later. The answer is true even when nothing was posted.
    if (receiver && status)
        PostFromLibraryThread(static_cast<QObject*>(receiver),
                              new QP2PLoginEvent(kZKEventTunnel, *static_cast<const unsigned short*>(status)));
    return true;
}
