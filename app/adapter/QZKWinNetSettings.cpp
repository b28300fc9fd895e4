// Device requests of QZKWin that need no connection: the encryption switch, the
// device-id lookup at an id server and the change of a LAN device's network settings.
#include "adapter/QZKWin.h"

#include "adapter/QZKDeviceCalls.h"
#include "adapter/QZKIdLookupReply.h"
#include "adapter/QZKNetResult.h"

#include <QByteArray>
#include <QString>

#include <cstring>

namespace {

constexpr int kIdServerPort = 80;
constexpr char kIdLookupEnd[] = "</response>";
constexpr unsigned char kFirstPrintable = 0x20;
constexpr unsigned char kDelete = 0x7F;

// A text that would end a line or a header of the request early (CR, LF or another
// control character) is refused rather than sent.
bool HoldsControlCharacter(const char* text)
{
    if (!text)
        return false;
    for (const char* c = text; *c; ++c) {
        const auto byte = static_cast<unsigned char>(*c);
        if (byte < kFirstPrintable || byte == kDelete)
            return true;
    }
    return false;
}

QString TextOf(const char* text)
{
    return text ? QString::fromUtf8(text) : QString();
}

} // namespace

void QZKWin::SetEncription(bool on)
{
    QZKDeviceLibrary::Calls().setEncription(on ? 1 : 0);
}

void* QZKWin::GetIpAndPortFromIDStart(QZKIDConnectionParam* param)
{
    if (!param || HoldsControlCharacter(param->deviceId) || HoldsControlCharacter(param->serverAddress))
        return nullptr;
    const QByteArray text =
        QStringLiteral("GET /queryinfo.php?DevID=%1? HTTP/1.1\r\nAccept: */*\r\nAccept-Language: zh-cn\r\nHost: "
                       "%2\r\n\r\n")
            .arg(TextOf(param->deviceId), TextOf(param->serverAddress))
            .toUtf8();
    QZKIdLookupRequest request;
    std::memset(&request, 0, sizeof request);
    request.request = text.constData();
    request.length = text.size();
    request.server = param->serverAddress;
    request.port = kIdServerPort;
    std::memcpy(request.passedOn, param->passedOn, sizeof request.passedOn);
    request.passedOnValue = param->passedOnValue;
    request.endMarker = kIdLookupEnd;
    request.user = param->receiver;
    request.callback = &GetHttpReqCallback;
    return QZKDeviceLibrary::Calls().httpReqDevStart(&request);
}

void QZKWin::GetIpAndPortFromIDStop(void* lookup)
{
    if (lookup)
        QZKDeviceLibrary::Calls().httpReqDevStop(&lookup);
}

bool QZKWin::SetNewDevInfo(const _NewNetMDevInfoReq_* request)
{
    return request && QZKNetSucceeded(QZKDeviceLibrary::Calls().setNewDevInfo(request));
}
