/*
 * Brings one pending media request to its end and turns that end into a result number for the
 * waiting promise. Replies come in through deliver, the deadline through on_timer, and a shutdown
 * through stop or cancel; m_finished and the emptied promise keep a late arrival from answering
 * twice. A list request has no deadline and may take many replies, while a single-reply request
 * ends with its first.
 */
#include "vq_conn/media_task.h"

#include "vq_common/vq_net_log.h"

namespace vqnet {

conn_media::timeout_task::timeout_task(vq::io_context& io, std::uint32_t seq, std::weak_ptr<conn_media> conn,
                                       bool list)
    : m_timer(io.native()), m_seq(seq), m_conn(std::move(conn)), m_list(list)
{
    if (gEnableHttpStatus)
        vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_HTTP_CLI, "===[ip:null, this:%p]: create timeout_task\n",
                         static_cast<void*>(this));
}

conn_media::timeout_task::~timeout_task()
{
    if (gEnableHttpStatus)
        vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_HTTP_CLI, "===[ip:null, this:%p]: destroy timeout_task\n",
                         static_cast<void*>(this));
    if (m_promise)
        m_promise->set_value(0); // never left without an answer
}

void conn_media::timeout_task::start(std::uint32_t timeout_ms, const std::uint8_t* record,
                                     const request_head_info& info, reply_destination dest, result_promise promise,
                                     const built_request& req)
{
    m_record = record;
    m_info = info;
    m_dest = std::move(dest);
    m_promise = std::move(promise);
    m_req = req;
    // The body's memory is released for the time of the wait; the other fields are kept for
    // deliver_single.
    m_req.body.clear();
    m_req.body.shrink_to_fit();
    if (m_list)
        return;
    m_timer.expires_after(std::chrono::milliseconds(timeout_ms));
    m_waitPending = true;
    // The handler keeps the task alive until the wait ends, even if the connection drops it first.
    auto self = shared_from_this();
    m_timer.async_wait([self](const boost::system::error_code& ec) { self->on_timer(ec); });
}

void conn_media::timeout_task::on_timer(const boost::system::error_code& ec)
{
    m_waitPending = false;
    // A cancelled wait still calls this handler, and an expiry already queued cannot be cancelled,
    // so both conditions are checked.
    if (m_finished || ec == boost::asio::error::operation_aborted)
        return;
    complete(0);
    if (auto conn = m_conn.lock()) {
        const auto it = conn->m_single.find(m_seq);
        // The seq may belong to another task by now, so the entry goes only if it still points
        // here.
        if (it != conn->m_single.end() && it->second.get() == this)
            conn->m_single.erase(it);
    }
}

void conn_media::timeout_task::cancel_timer()
{
    if (m_waitPending) {
        m_timer.cancel();
        m_waitPending = false;
    }
}

void conn_media::timeout_task::complete(unsigned result)
{
    m_finished = true;
    cancel_timer();
    if (m_promise) {
        // The promise leaves the member before it is set, so the destructor cannot set it again.
        result_promise promise = std::move(m_promise);
        promise->set_value(result);
    }
}

bool conn_media::timeout_task::deliver(const MsgHeadWrap& head, const std::uint8_t* body)
{
    if (m_finished)
        return false;
    if (m_list) {
        const bool open = deliver_message(m_info, head.ack, body, head.size, m_dest);
        if (!open)
            complete(kRequestDone);
        return open;
    }
    if (head.ack != 0) {
        complete(head.ack == kAckRefusedForRights ? kRequestNoRights : kRequestFailed);
        return false;
    }
    complete(deliver_single(m_info.kind, m_req, head.main, head.sub, body, head.size, m_dest));
    return false;
}

void conn_media::timeout_task::stop()
{
    if (m_finished)
        return;
    m_finished = true;
    cancel_timer();
    // A promise held by a list request is not answered here but by the destructor.
    if (m_list) {
        if (m_dest.message_callback)
            m_dest.message_callback(m_info.main, nullptr, 0);
        return;
    }
    complete(0);
}

void conn_media::timeout_task::cancel()
{
    m_finished = true;
    cancel_timer();
    if (m_promise)
        complete(0);
}

} // namespace vqnet
