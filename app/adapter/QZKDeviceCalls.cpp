#include "adapter/QZKDeviceCalls.h"

namespace {

QZKDeviceCalls RealDeviceCalls()
{
    return QZKDeviceCalls{&VQPlayInputNetFrame, &VQNetReqRecordData, &VQNetSendDualtalkData, &VQNetSearchDev};
}

QZKDeviceCalls g_deviceCalls = RealDeviceCalls();

} // namespace

namespace QZKDeviceLibrary {

QZKDeviceCalls& Calls()
{
    return g_deviceCalls;
}

void UseRealLibraries()
{
    g_deviceCalls = RealDeviceCalls();
}

} // namespace QZKDeviceLibrary
