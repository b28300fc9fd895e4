// The record searches of a connection: one handle per search, on the connection's route.
#include <memory>
#include <new>

#include "vq_conn/DevConnection.h"
#include "vq_search/record_search_v1.h"

namespace vqnet {

namespace {

// Creates a search handle and starts it. The unique_ptr deletes the handle if start fails, so the
// caller gets either a running search or null; null also covers a missing request and failed
// allocation.
template <class Request>
VQRecordSearchV1Handle* start_search(DevConnection* conn, const Request* request)
{
    if (!request)
        return nullptr;
    std::unique_ptr<VQRecordSearchV1Handle> handle(new (std::nothrow) VQRecordSearchV1Handle(conn));
    if (!handle || !handle->start(*request))
        return nullptr;
    return handle.release();
}

} // namespace

VQRecordSearchV1Handle* DevConnection::ASyncQueryRecordFileByMonthV1(const VQNetQueryRecordFileByMonthParam* request)
{
    return start_search(this, request);
}

VQRecordSearchV1Handle* DevConnection::ASyncQueryRecordFileByDayV1(const VQNetQueryRecordFileByDayParam* request)
{
    return start_search(this, request);
}

// Ends the search and deletes its handle, which must not be used afterwards. Every handle returned
// above is released through a call like this; null is ignored.
void DevConnection::AsyncQueryRecordFileStopV1(VQRecordSearchV1Handle* search)
{
    if (!search)
        return;
    search->stop();
    delete search;
}

} // namespace vqnet
