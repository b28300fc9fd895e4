/*
 * Carries one request and its reply over a blocking socket separate from the login connection.
 * Device address, port, media mode and log tag come from the logged-in connection, so login comes
 * first, then open, then the send and receive calls. The flags that open stores go into the head
 * of each message sent. Replies pass through count_exchange_reply, and the destructor closes
 * whatever is still open.
 */
#include "vq_exchange/dev_exchange.h"

#include <sys/socket.h>
#include <sys/time.h>

#include <cstring>

#include "vq_conn/DevConnection.h"
#include "vq_job/VQSyncSocketWrapper.h"
#include "vq_job/dev_job_common.h"

namespace vqnet {

namespace {

constexpr int kBigReceiveBuffer = 0x100000;

} // namespace

dev_exchange_timing& exchange_timing()
{
    // One shared object is handed out by reference, and open reads it afresh, so a changed
    // time-out applies to later opens.
    static dev_exchange_timing timing;
    return timing;
}

struct dev_exchange::impl {
    impl(DevConnection* c, const char* name) : conn(c), sock(c, name) {}
    DevConnection* conn;
    VQSyncSocketWrapper sock;
    bool big = false;
    std::uint8_t flags = 0;
    bool open = false;
};

dev_exchange::dev_exchange(DevConnection* conn, const char* name, bool big_receive_buffer)
    : m(new impl(conn, name))
{
    m->big = big_receive_buffer;
}

dev_exchange::~dev_exchange()
{
    close();
    delete m;
}

bool dev_exchange::open()
{
    if (!m->conn->logged_in)
        return false;
    const std::string address = m->conn->device_address();
    const int port = m->conn->device_port() & 0xFFFF;
    m->flags = static_cast<std::uint8_t>(m->conn->media_mode() & 3u);
    std::string tag;
    {
        // The tag is copied under the connection's mutex, which is released before the slow socket
        // calls.
        std::lock_guard<std::mutex> lock(m->conn->mutex);
        tag = m->conn->log_tag;
    }
    if (!m->sock.Socket(address.c_str(), port, tag.c_str(), true))
        return false;
    // Set before the options and the connect, so that close still shuts the socket when one of
    // those steps fails.
    m->open = true;
    const dev_exchange_timing& t = exchange_timing();
    if (!set_socket_timeout(m->sock.sock(), SO_SNDTIMEO, t.send_seconds) ||
        !set_socket_timeout(m->sock.sock(), SO_RCVTIMEO, t.receive_seconds))
        return false;
    // Has to come before connecting: TCP agrees its window scaling in the handshake.
    if (m->big && !m->sock.SetSockOpt(SO_RCVBUF, &kBigReceiveBuffer, SOL_SOCKET))
        return false;
    if (!m->sock.ConnectTimeout(t.connect_ms))
        return false;
    // Login may have ended while the connect was blocking, so it is checked again.
    return m->conn->logged_in;
}

dev_exchange_result dev_exchange::request(std::uint16_t main, const std::vector<std::uint8_t>& body, std::uint32_t seq)
{
    MsgHeadWrap head;
    head.flags = m->flags;
    head.main = main;
    head.size = static_cast<std::uint32_t>(body.size());
    head.seq = seq;
    MsgBuf reply;
    // A failed transfer gives the same uncounted result as a reply with the wrong codes.
    if (!m->sock.SendAndRecvMsg(head, body.empty() ? nullptr : body.data(), reply, true, false, nullptr, nullptr))
        return dev_exchange_result();
    return count_exchange_reply(reply, main, seq);
}

bool dev_exchange::send_only(std::uint16_t main, const std::vector<std::uint8_t>& body, std::uint32_t seq)
{
    MsgHeadWrap head;
    head.flags = m->flags;
    head.main = main;
    head.size = static_cast<std::uint32_t>(body.size());
    head.seq = seq;
    return m->sock.SendMsg(head, body.empty() ? nullptr : body.data(), false, 0, 0, false, nullptr);
}

dev_exchange_result dev_exchange::receive(std::uint16_t main, std::uint32_t seq)
{
    MsgBuf reply;
    if (!m->sock.RecvMsg(reply, nullptr))
        return dev_exchange_result();
    return count_exchange_reply(reply, main, seq);
}

bool dev_exchange::receive_exact(std::vector<std::uint8_t>& out, std::uint32_t length)
{
    return receive_exchange_bytes(m->sock, out, length);
}

void dev_exchange::close()
{
    if (m->open) {
        // Runs once per opened socket, since the flag is then cleared; an explicit close followed
        // by the destructor is fine.
        m->sock.KillSocket(__LINE__);
        m->open = false;
    }
}

} // namespace vqnet
