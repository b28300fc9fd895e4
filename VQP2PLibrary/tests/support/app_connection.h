// The application side of a port mapping in tests: a blocking TCP connection with bounded
// reads (also used for the device's side of a bridged stream), a reader at a pace of its
// own, a listening socket that hands out such connections, a loopback address of the
// test's own to listen on, a byte pattern to send through them, and the peak of a sampled
// value.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace p2ptest {

class App {
public:
    // Takes over a connected socket.
    struct adopt_t {};
    App(int fd, adopt_t) : fd_(fd), ok_(fd >= 0) {}
    // Connects to address:port (from `bind_address` when it is not empty, as a program that
    // binds its socket first).
    explicit App(int port, const std::string& address = "127.0.0.1", const std::string& bind_address = "");
    ~App() { Close(); }
    App(const App&) = delete;
    App& operator=(const App&) = delete;
    bool ok() const { return ok_; }
    bool Write(const std::string& bytes);
    // Reads until `n` bytes or the end; false on time-out.
    bool Read(std::size_t n, std::string& out, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // A slow reader: reads until `n` bytes or the end, at most `step` bytes after each
    // `pause`; false when `limit` passes first.
    bool ReadPaced(std::size_t n, std::string& out, std::size_t step, std::chrono::milliseconds pause,
                   std::chrono::milliseconds limit);
    bool WaitEof(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The peer's end of stream has been read.
    bool ended() const { return eof_; }
    // Ends this side's sending (a half-close); reading goes on.
    bool ShutWrite();
    void Close();
    // Closes with a reset (no end of stream).
    void Reset();
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    bool ok_ = false;
    bool eof_ = false;
};

// `step` run on a thread of its own every `pace` (a program's pace, not a wait for a
// condition) until the object is destroyed.
class PacedLoop {
public:
    PacedLoop(std::chrono::milliseconds pace, std::function<void()> step);
    ~PacedLoop();
    PacedLoop(const PacedLoop&) = delete;
    PacedLoop& operator=(const PacedLoop&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A connected socket's reader on a thread of its own: at most `step` bytes every `tick`,
// beginning `after` from its start, until the end of the stream or Stop(). The socket
// stays the caller's.
class PacedReader {
public:
    PacedReader(int fd, std::size_t step, std::chrono::milliseconds tick,
                std::chrono::milliseconds after = std::chrono::milliseconds(0));
    ~PacedReader() { Stop(); }
    PacedReader(const PacedReader&) = delete;
    PacedReader& operator=(const PacedReader&) = delete;
    void Stop();
    // Reads nothing more from now on.
    void Pause() { paused_ = true; }
    std::string Bytes() const;
    std::size_t Count() const;
    // The reader came to the connection's end (an orderly end or a reset).
    bool Ended() const { return ended_; }

private:
    void Run();

    const int fd_;
    const std::size_t step_;
    const std::chrono::milliseconds tick_, after_;
    std::atomic<bool> stop_{false}, paused_{false}, ended_{false};
    mutable std::mutex mutex_;
    std::string bytes_;
    std::thread thread_;
};

// A listening socket on `address`, port of the system's choosing.
class AcceptingSocket {
public:
    explicit AcceptingSocket(const std::string& address = "127.0.0.1");
    ~AcceptingSocket();
    AcceptingSocket(const AcceptingSocket&) = delete;
    AcceptingSocket& operator=(const AcceptingSocket&) = delete;
    int port() const { return port_; }
    // The next connection, or an App that is not ok() after `limit`.
    std::unique_ptr<App> Accept(std::chrono::milliseconds limit = std::chrono::seconds(5));

private:
    int fd_ = -1;
    int port_ = 0;
};

// An HTTP/1.0 GET of `path` from 127.0.0.1:`port` (request: "GET <path> HTTP/1.0", a Host
// line, no other header) whose client ends its sending `shut_after` after the request
// (the answer left unread meanwhile; 0: at once). The whole answer up to the server's end of
// stream, with its "Date:" line left out (it differs between two fetches); "<no end after
// N bytes>" when the end did not come within `limit`, "<no connection>" when none could be made.
std::string HalfClosedHttp10Get(int port, const std::string& path, std::chrono::milliseconds shut_after,
                                std::chrono::milliseconds limit);

// What another program finds at 127.0.0.1:`port` right now. A connection is refused when
// nothing listens there. A listener of its own can take the port when no other listens on
// it: it asks for address reuse, as the mapping's own listener does, so that connections
// the port served and that linger after their close do not count.
bool LoopbackConnectRefused(int port);
bool LoopbackPortFree(int port);

// A loopback address of this process's own (127.x.y.z, from its process id). Other tests
// on the machine connect to 127.0.0.1, sometimes to a port they once found free and that
// a listener of this test has taken since: on an address of its own, a test's listeners
// only ever get its own connections.
std::string OwnLoopbackAddress();

// An IPv4 address of this host that is not a loopback one (of an interface that is up), for
// a program that binds its socket to it before connecting to a loopback address; empty when
// there is none.
std::string HostNonLoopbackAddress();

// `n` bytes of a pseudo-random pattern of `seed`.
std::string Pattern(std::size_t n, unsigned seed);

// The largest value `probe` gives over `span` (sampled every 5 ms).
std::uint64_t Peak(const std::function<std::uint64_t()>& probe, std::chrono::milliseconds span);

} // namespace p2ptest
