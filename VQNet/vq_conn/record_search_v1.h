// The record search of a device connection: the handle of one month or day search, the
// request bodies of the HTTP-API route and the reading of its replies into result
// records. The binary route is the connection's asynchronous record query.
#pragma once

#include <array>
#include <future>
#include <memory>
#include <mutex>
#include <string>

#include "VQNetSearch.h"
#include "vq_conn/dev_capture.h"

namespace vqnet {

class DevConnection;

// Fills `out` from a reply's "MM/DD/YYYY" and "hh:mm:ss" texts; a part that does not
// read leaves its field 0. False (nothing changed) when a text is missing.
bool parse_date_time(const char* date, const char* time, DateTime& out);

// The month body, or false when a selected channel has no name or the stream type is
// neither 0 nor 1. `names` is the connection's channel-name table.
bool month_search_body(const VQNetQueryRecordFileByMonthParam& request,
                       const std::array<std::string, 256>& names, std::string& body);
// The day body for the named channel, or false for a stream type other than 0 and 1.
bool day_search_body(const VQNetQueryRecordFileByDayParam& request, const std::string& channel_name,
                     std::string& body);

// What one reply gives the caller: `answered` is false when no reply came (or it had no
// body). Exactly one terminal report per call: the records and their end, the list, the
// refusal, or the failure report (none when the request has no callback for it).
void month_search_reply(const VQNetQueryRecordFileByMonthParam& request, bool answered, unsigned status,
                        const std::string& body);
void day_search_reply(const VQNetQueryRecordFileByDayParam& request, bool answered, unsigned status,
                      const std::string& body);
void month_search_failed(const VQNetQueryRecordFileByMonthParam& request);
void day_search_failed(const VQNetQueryRecordFileByDayParam& request);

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
