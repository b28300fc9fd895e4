/*
 * Runs a month or day record search by one of two routes, chosen at construction from the kind of
 * connection. On the binary route start() sends the connection's asynchronous query and keeps its
 * request id. On the HTTP API it launches a worker that builds the body, binds a session, sends
 * the request and passes the reply to the functions that report to the caller. stop() ends either
 * kind and is also run by the destructor, so the worker never outlives the handle it uses.
 */
#include "vq_search/record_search_v1.h"

#include <cstdio>

#include "VQNet.h"
#include "vq_conn/DevConnection.h"
#include "vq_job/job_thread.h"

namespace vqnet {

namespace {

const char kClientName[] = "VQRecordSearchV1Handle";
const char kMonthTarget[] = "/API/Playback/SearchMonth/Get";
const char kDayTarget[] = "/API/Playback/SearchRecord/Search";

} // namespace

// ---- the handle ----

VQRecordSearchV1Handle::VQRecordSearchV1Handle(DevConnection* conn)
    : m_conn(conn), m_binary(conn->is_media()), m_client(std::make_shared<api_client>(kClientName))
{
}

VQRecordSearchV1Handle::~VQRecordSearchV1Handle()
{
    stop();
}

bool VQRecordSearchV1Handle::start(const VQNetQueryRecordFileByMonthParam& request)
{
    if (m_binary) {
        m_requestId = VQNetAsyncQueryRecordFileByMonth(m_conn, &request);
        return m_requestId != 0;
    }
    try {
        // The worker gets its own copy, because the caller's request need not outlive start().
        m_worker = std::async(std::launch::async, [this, copy = request]() mutable {
            const job_thread_mark mark(this);
            search_month(std::move(copy));
        });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

bool VQRecordSearchV1Handle::start(const VQNetQueryRecordFileByDayParam& request)
{
    if (m_binary) {
        m_requestId = VQNetAsyncQueryRecordFileByDay(m_conn, &request);
        return m_requestId != 0;
    }
    try {
        m_worker = std::async(std::launch::async, [this, copy = request]() mutable {
            const job_thread_mark mark(this);
            search_day(std::move(copy));
        });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void VQRecordSearchV1Handle::stop()
{
    if (m_binary) {
        // An id of 0 means no query was sent; clearing it below makes a second stop() do nothing.
        if (m_requestId != 0 && m_conn->logged_in)
            m_conn->_RemoteTestStop(m_requestId, nullptr);
        m_requestId = 0;
        return;
    }
    {
        // The flag goes up before the client is stopped, so a worker that has not bound its
        // session yet sends nothing.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    // A request in progress ends with an error, which the search reports as failure.
    m_client->stop(kClientName, false);
    if (m_worker.valid())
        m_worker.wait();
}

// Returns a copy, so the body is built without holding the connection's mutex.
std::array<std::string, 256> VQRecordSearchV1Handle::channel_names()
{
    std::lock_guard<std::mutex> lock(m_conn->mutex);
    return m_conn->channel_names;
}

bool VQRecordSearchV1Handle::http_api(const char* target, std::string&& body, unsigned& status, std::string& reply)
{
    vq::client_info request;
    request.target = target;
    request.body = std::move(body);
    std::snprintf(request.dbg_msg, sizeof request.dbg_msg, "%s", kClientName);
    {
        // The stop cannot slip between the check and the binding: a client bound here is
        // stopped by it, one not bound is never bound.
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping || !bind_http_api_session(m_conn, *m_client, request))
            return false;
    }
    // Runs outside m_mutex; otherwise stop() would wait for the request it is meant to interrupt.
    run_http_api_request(*m_client, std::move(request), status, reply);
    return true;
}

void VQRecordSearchV1Handle::search_month(VQNetQueryRecordFileByMonthParam&& request)
{
    std::string body;
    if (!month_search_body(request, channel_names(), body))
        return month_search_failed(request);
    unsigned status = 0;
    std::string reply;
    if (!http_api(kMonthTarget, std::move(body), status, reply))
        return month_search_failed(request);
    month_search_reply(request, status != 0, status, reply);
}

void VQRecordSearchV1Handle::search_day(VQNetQueryRecordFileByDayParam&& request)
{
    std::string name;
    // A channel beyond the table leaves the name empty and ends in the failure report, like a
    // channel without a name.
    if (request.channel < DevConnection::kChannelNames) {
        std::lock_guard<std::mutex> lock(m_conn->mutex);
        name = m_conn->channel_names[request.channel];
    }
    std::string body;
    if (name.empty() || !day_search_body(request, name, body))
        return day_search_failed(request);
    unsigned status = 0;
    std::string reply;
    if (!http_api(kDayTarget, std::move(body), status, reply))
        return day_search_failed(request);
    day_search_reply(request, status != 0, status, reply);
}

} // namespace vqnet
