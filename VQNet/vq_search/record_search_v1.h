// The record search of a device connection: the handle of one month or day search, on
// the binary route the connection's asynchronous record query, on the HTTP API a thread
// of its own that sends the request and reads the reply (record_search_reply.h).
#pragma once

#include <array>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "VQNetSearch.h"
#include "vq_picture/dev_capture.h"
#include "vq_search/record_search_reply.h"

namespace vqnet {

class DevConnection;

class VQRecordSearchV1Handle {
public:
    explicit VQRecordSearchV1Handle(DevConnection* conn);
    ~VQRecordSearchV1Handle();
    VQRecordSearchV1Handle(const VQRecordSearchV1Handle&) = delete;
    VQRecordSearchV1Handle& operator=(const VQRecordSearchV1Handle&) = delete;

    // Starts the search of the connection's route: false when the binary query could not
    // be sent or the search thread could not start (nothing will be reported).
    bool start(const VQNetQueryRecordFileByMonthParam& request);
    bool start(const VQNetQueryRecordFileByDayParam& request);
    // Ends the search: no callback runs once it has returned.
    void stop();

    void search_month(VQNetQueryRecordFileByMonthParam&& request);
    void search_day(VQNetQueryRecordFileByDayParam&& request);

    bool binary() const { return m_binary; }
    unsigned request_id() const { return m_requestId; }

private:
    // The HTTP-API request: false when nothing was sent (no session, stopped); otherwise
    // the status and body of the reply (status 0 when none came).
    bool http_api(const char* target, std::string&& body, unsigned& status, std::string& reply);
    std::array<std::string, 256> channel_names();

    DevConnection* m_conn;
    bool m_binary = false;
    unsigned m_requestId = 0;
    std::shared_ptr<api_client> m_client;
    std::future<void> m_worker;
    std::mutex m_mutex;
    bool m_stopping = false; // under m_mutex: no request starts any more
};

} // namespace vqnet
