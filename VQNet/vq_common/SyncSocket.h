// The blocking socket of the device jobs: one TCP or UDP socket with its resolved
// address, exact-length receive, whole-buffer send, readiness waits and the free-port
// probe. Every failure is false (or port 0) plus one error line when gEnableNetErr is on.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

struct addrinfo;

class SyncSocket {
public:
    // Largest exact-length receive (16 MiB).
    static constexpr unsigned kMaxRecv = 16u * 1024u * 1024u;

    // `name` goes into the label of error lines as "[name]" ("[empty]" when null).
    explicit SyncSocket(const char* name = nullptr);
    virtual ~SyncSocket();
    SyncSocket(const SyncSocket&) = delete;
    SyncSocket& operator=(const SyncSocket&) = delete;

    // Resolves `host` and `port` (0-65535) into `*list` (freed first): true only when the
    // first result is IPv4 or IPv6; its port is set when the resolver left it 0.
    static bool FindAddr(addrinfo** list, const char* host, int port, bool tcp);

    // Creates a stream (tcp) or datagram socket towards host:port; a socket this object
    // held is closed first. `tag` ("[unknown]" when null) opens every error line.
    bool Socket(const char* host, int port, const char* tag, bool tcp);
    bool Bind(const char* host, int port);
    bool SetSockOpt(int option, const void* value, int level);
    bool GetSockopt(int option, void* value, int level);
    bool SetBlock(bool non_blocking);
    // Connects to the first resolved address; a non-blocking connect under way is true.
    bool Connect_();
    // Waits up to `milliseconds` for writability or readability, then for SO_ERROR 0.
    // On a time-out `*timed_out` is 1, on an error 0.
    bool Select(bool for_write, unsigned milliseconds, int* timed_out);
    // Both pending flags set, non-blocking connect, wait for writability, blocking again.
    bool ConnectTimeout(unsigned milliseconds);
    // The whole buffer in one send (retried only when interrupted); a partial send fails.
    bool Send(const void* data, unsigned length);
    // Exactly `length` bytes; 0 is true at once, above 16 MiB false without reading. The
    // bytes must all arrive within `recv_limit_ms` (0: twice the socket's receive time-out,
    // no bound while it has none): every byte restarts that time-out, so a peer that drips
    // them would otherwise hold the receive for as long as it likes.
    bool Recv(void* data, unsigned length);
    unsigned recv_limit_ms = 0;
    // One datagram to the first resolved address.
    bool SendTo(const void* data, unsigned length);
    // One datagram of at most `*length` bytes; `*length` becomes its size.
    bool RecvFrom(void* data, unsigned* length, sockaddr* from, socklen_t* from_length);
    // Shuts the socket down both ways (a blocked Recv on another thread returns); the
    // descriptor stays open.
    void KillSocket(int line);
    void Close(int line);
    // A free local UDP port, or 0.
    static std::uint16_t GetFreePort();

    int sock() const { return m_sock; }
    bool tcp() const { return m_tcp; }
    bool first_send_pending() const { return m_first_send_pending; }
    bool first_recv_pending() const { return m_first_recv_pending; }
    const char* log_tag() const { return m_tag; }
    const char* label() const { return m_label; }

protected:
    // The one place where bytes leave on a stream socket; tests count the calls.
    virtual long SendOnce(const void* data, std::size_t length);
    // Writes "tag label sock:%d, err:%d, fun:%s, line:%d" + tail when gEnableNetErr is on.
    void LogError(const char* fun, int line, const char* tail_format, ...) const
        __attribute__((format(printf, 4, 5)));

    int m_sock = -1;
    addrinfo* m_addr = nullptr;
    bool m_tcp = true;
    bool m_first_send_pending = true;
    bool m_first_recv_pending = true;
    char m_tag[64] = "[unknown]";
    char m_label[64] = {};
};
