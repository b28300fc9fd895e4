// The device connection of a QZKWin: login, logout, the login reply and the alarm
// subscription.
#include "adapter/QZKWin.h"

#include "adapter/QZKDeviceCalls.h"
#include "adapter/QZKNetCallbacks.h"
#include "adapter/QZKNetResult.h"

#include <QMutexLocker>

#include <climits>
#include <cstring>

namespace {

// The fields both connection records share: the short record is the first 88 bytes of
// the extended one.
template <typename AdapterRecord>
VQNetConnectionParamEx ConnectionRecordOf(const AdapterRecord& param, void* adapter)
{
    VQNetConnectionParamEx record;
    std::memset(&record, 0, sizeof record);
    record.address = param.address;
    record.port = param.port;
    record.user = param.userName;
    record.password = param.password;
    record.auto_reconnect = param.reconnect;
    record.flag72 = param.option;
    record.user_data = adapter;
    record.alarm_callback = &AlarmRptCallback;
    record.message_callback = &ConnectionCallback;
    return record;
}

} // namespace

void* QZKWin::ConnectionStart(QZKNetConnectionParam* param)
{
    if (!param)
        return nullptr;
    const VQNetConnectionParamEx extended = ConnectionRecordOf(*param, this);
    VQNetConnectionParam record;
    static_assert(sizeof record <= sizeof extended, "the short record is the head of the extended one");
    std::memcpy(&record, &extended, sizeof record);
    // The connection reports from its first moment on: its window is set before it starts.
    SetConnectionTarget(param->receiver, param->user);
    return QZKDeviceLibrary::Calls().connectionStart(&record);
}

void* QZKWin::ConnectionStartEx(QZKNetConnectionParamEx* param)
{
    if (!param)
        return nullptr;
    VQNetConnectionParamEx record = ConnectionRecordOf(*param, this);
    record.login_type = param->loginType;
    record.id_server_address = param->deviceId;
    SetConnectionTarget(param->receiver, param->user);
    return QZKDeviceLibrary::Calls().connectionStartEx(&record);
}

void QZKWin::ConnectionStop(void** connection)
{
    // The network library stops every job of the connection before it returns, so no
    // record-search callback can read the records freed below.
    QZKDeviceLibrary::Calls().connectionStop(connection);
    qDeleteAll(m_queries);
    m_queries.clear();
    SetConnectionTarget(nullptr, nullptr);
    QMutexLocker lock(&m_mutex);
    m_remoteTests = QMap<int, QPair<QObject*, void*>>();
}

int QZKWin::GetDevInfo(void* connection, LoginRsp* info, unsigned size)
{
    const int length = size > static_cast<unsigned>(INT_MAX) ? INT_MAX : static_cast<int>(size);
    return QZKNetSucceeded(QZKDeviceLibrary::Calls().getDevInfo(connection, info, length)) ? 0 : 1;
}

void QZKWin::AlarmSubscribe(void* connection, int on)
{
    QZKDeviceLibrary::Calls().alarmSubscribe(connection, static_cast<signed char>(on));
}
