// The C entries of the record search by month and by day.
#include "VQNet.h"
#include "vq_conn/DevConnection.h"
#include "vq_search/record_search_v1.h"
#include "vq_job/job_thread.h"

namespace {

vqnet::DevConnection* search_conn_of(void* handle)
{
    return static_cast<vqnet::DevConnection*>(handle);
}

// A month outside 1 to 12 or a day past 31 names no date a device could search.
bool date_in_range(const VQNetQueryRecordFileByMonthParam& r)
{
    const unsigned month = r.date[2];
    const unsigned day = r.date[3];
    return month >= 1 && month <= 12 && day <= 31;
}

} // namespace

void* VQNetAsyncQueryRecordFileByMonthV1(void* connection, const VQNetQueryRecordFileByMonthParam* param)
{
    if (!connection || !param || !date_in_range(*param))
        return nullptr;
    return search_conn_of(connection)->ASyncQueryRecordFileByMonthV1(param);
}

void* VQNetAsyncQueryRecordFileByDayV1(void* connection, const VQNetQueryRecordFileByDayParam* param)
{
    if (!connection || !param)
        return nullptr;
    return search_conn_of(connection)->ASyncQueryRecordFileByDayV1(param);
}

void VQNetAsyncQueryRecordFileStopV1(void* connection, void* search)
{
    if (!connection || !search || vqnet::stop_refused_here(__func__, search))
        return;
    search_conn_of(connection)->AsyncQueryRecordFileStopV1(static_cast<vqnet::VQRecordSearchV1Handle*>(search));
}
