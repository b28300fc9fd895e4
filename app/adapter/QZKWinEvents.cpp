// The posting members of QZKWin: the connection's, the upgrade's and the remote tests'
// events. They run on network-library threads. An event needs its window and the
// window's user pointer: without either nothing is posted.
#include "adapter/QZKWin.h"

#include "adapter/QZKEvents.h"
#include "adapter/QZKHandOff.h"

#include <QMutexLocker>

namespace {

constexpr unsigned short kAnalysisAlarmCode = 566;
constexpr unsigned short kAnalysisAlarmCodeEx = 568;
constexpr unsigned kNoExtra = 0;

} // namespace

// This one pair serves alarms, connection messages and record play messages alike, so changing it
// redirects all three. Upgrade messages use their own pair.
void QZKWin::SetConnectionTarget(QObject* receiver, void* user)
{
    m_connectionReceiver = receiver;
    m_connectionUser = user;
}

void QZKWin::SetUpgradeTarget(QObject* receiver, void* user)
{
    m_upgradeReceiver = receiver;
    m_upgradeUser = user;
}

// Keeps one waiting target per test type: arming a type again replaces the earlier target, which
// then gets no event. The mutex is the one RemoteEvent holds, because arming and a result may come
// from different threads.
void QZKWin::ArmRemoteTest(int type, QObject* receiver, void* user)
{
    QMutexLocker lock(&m_mutex);
    m_remoteTests.remove(type);
    m_remoteTests.insert(type, qMakePair(receiver, user));
}

void QZKWin::AlarmEvent(unsigned short code, const void* data, unsigned length)
{
    // Checked before the event is created, so no event is allocated that would have nobody to
    // receive it.
    if (!m_connectionReceiver || !m_connectionUser)
        return;
    QEvent* event = nullptr;
    // Codes 566 and 568 share one event type, and the code travels inside the event so that the
    // receiver can tell them apart.
    if (code == kAnalysisAlarmCode || code == kAnalysisAlarmCodeEx)
        event = new QInAnalysisEvent(kZKEventAnalysisAlarm, code, m_connectionUser, data, length);
    else
        event = new QAlaramEvent(kZKEventAlarm, code, m_connectionUser, data, length);
    PostFromLibraryThread(m_connectionReceiver, event);
}

// Each arming yields at most one event: the entry is erased after the first result, even when its
// receiver or user is null. A second result of the same type is dropped until ArmRemoteTest is
// called again. The lock spans lookup and erase, which keeps the iterator valid.
void QZKWin::RemoteEvent(unsigned short type, void* data, unsigned length)
{
    QMutexLocker lock(&m_mutex);
    auto armed = m_remoteTests.find(type);
    if (armed == m_remoteTests.end())
        return;
    QObject* receiver = armed->first;
    void* user = armed->second;
    if (receiver && user)
        PostFromLibraryThread(receiver, new QAlaramEvent(kZKEventRemoteTest, type, user, data, length));
    m_remoteTests.erase(armed);
}

void QZKWin::PostConnectionEvent(int message)
{
    if (m_connectionReceiver && m_connectionUser)
        PostFromLibraryThread(m_connectionReceiver, new QConnectEvent(kZKEventConnection, message, m_connectionUser));
}

void QZKWin::PostPlayEvent(int message)
{
    if (m_connectionReceiver && m_connectionUser)
        PostFromLibraryThread(m_connectionReceiver, new QPlayEvent(kZKEventRecordPlayStatus, message, m_connectionUser));
}

void QZKWin::PostUpdateEvent(unsigned code, void* data)
{
    if (m_upgradeReceiver && m_upgradeUser)
        PostFromLibraryThread(m_upgradeReceiver,
                              new QFileEvent(kZKEventUpgradeStatus, code, data, m_upgradeUser, kNoExtra));
}
