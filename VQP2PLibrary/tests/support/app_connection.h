// The application side of a port mapping in tests: a blocking TCP connection with bounded
// reads (also used for the device's side of a bridged stream), a listening socket that
// hands out such connections, a loopback address of the test's own to listen on, a byte
// pattern to send through them, and the peak of a sampled value.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace p2ptest {

class App {
public:
    // Takes over a connected socket.
    struct adopt_t {};
    App(int fd, adopt_t) : fd_(fd), ok_(fd >= 0) {}
    // Connects to address:port.
    explicit App(int port, const std::string& address = "127.0.0.1");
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

// A loopback address of this process's own (127.x.y.z, from its process id). Other tests
// on the machine connect to 127.0.0.1, sometimes to a port they once found free and that
// a listener of this test has taken since: on an address of its own, a test's listeners
// only ever get its own connections.
std::string OwnLoopbackAddress();

// `n` bytes of a pseudo-random pattern of `seed`.
std::string Pattern(std::size_t n, unsigned seed);

// The largest value `probe` gives over `span` (sampled every 5 ms).
std::uint64_t Peak(const std::function<std::uint64_t()>& probe, std::chrono::milliseconds span);

} // namespace p2ptest
