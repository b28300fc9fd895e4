// One pending request of the media connection: filed under its message seq, it ends
// exactly once, by its (finishing) reply, its timer (single-reply requests) or a stop.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include "vq_conn/conn_media.h"

namespace vqnet {

class conn_media::timeout_task : public std::enable_shared_from_this<conn_media::timeout_task> {
public:
    timeout_task(vq::io_context& io, std::uint32_t seq, std::weak_ptr<conn_media> conn, bool list);
    ~timeout_task();
    timeout_task(const timeout_task&) = delete;
    timeout_task& operator=(const timeout_task&) = delete;

    // Keeps the result destination; a single-reply request arms its timer (milliseconds).
    void start(std::uint32_t timeout_ms, const std::uint8_t* record, const request_head_info& info,
               reply_destination dest, result_promise promise, const built_request& req);
    // Delivers one reply; true when a list request stays open.
    bool deliver(const MsgHeadWrap& head, const std::uint8_t* body);
    // Ends with the failure result (0) or, for a list request, one empty final delivery.
    void stop();
    // Ends without any delivery (a list request stopped by its caller).
    void cancel();

    bool finished() const { return m_finished; }
    std::uint32_t seq() const { return m_seq; }

private:
    void on_timer(const boost::system::error_code& ec);
    void complete(unsigned result);
    void cancel_timer();

    boost::asio::steady_timer m_timer;
    bool m_waitPending = false;
    result_promise m_promise;
    std::uint32_t m_seq;
    std::weak_ptr<conn_media> m_conn;
    bool m_list;
    bool m_finished = false;
    const std::uint8_t* m_record = nullptr;
    request_head_info m_info;
    built_request m_req; // its body is not kept
    reply_destination m_dest;
};

} // namespace vqnet
