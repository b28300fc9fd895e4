/*
 * Blocking IPv4 sockets and timing helpers for tests that act as an application talking to a local
 * port. An App connects or adopts an accepted socket, then reads against a deadline; its reads
 * append to the caller's string, and an end of stream counts as success, so callers must ask for
 * the end separately. Paced threads read slowly or repeat a step until they are stopped and
 * joined. The free functions probe loopback ports, choose addresses, make repeatable bytes and
 * sample a value over time.
 */
#include "support/app_connection.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace p2ptest {

// A bind address, if given, fixes the source address only: its port stays 0, so the system picks
// one. If that step fails, no connection is attempted.
App::App(int port, const std::string& address, const std::string& bind_address)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (!bind_address.empty()) {
        sockaddr_in own{};
        own.sin_family = AF_INET;
        if (::inet_pton(AF_INET, bind_address.c_str(), &own.sin_addr) != 1 ||
            ::bind(fd_, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0)
            return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    // The address is parsed first, and a text that is not IPv4 stops the chain before connect.
    ok_ = ::inet_pton(AF_INET, address.c_str(), &a.sin_addr) == 1 &&
          ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

// Loops because send may take only part of the bytes. There is no deadline: with a peer that does
// not read, it blocks once the buffers are full.
bool App::Write(const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        // Without MSG_NOSIGNAL, writing to a connection the peer has closed would raise SIGPIPE
        // and could end the whole test process; this way it returns false.
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The count is the total size wanted in the output string, not the number of bytes to add: with 10
// bytes there and 30 asked for, at most 20 are read. False means that the deadline passed; bytes
// read so far stay in the string.
bool App::Read(std::size_t n, std::string& out, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (out.size() < n) {
        // Worked out anew on each turn, so many small arrivals cannot stretch the total wait past
        // the limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        // Never takes more than is missing, so later bytes stay in the socket for the next call.
        const ssize_t r = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
        // An orderly close and an error such as a reset both count as the end, and the result is
        // true even with fewer bytes than asked for.
        if (r <= 0) {
            eof_ = true;
            return true;
        }
        out.append(buf, static_cast<std::size_t>(r));
    }
    return true;
}

// Raises the target by one step after each pause: 100 bytes in steps of 40 are read up to 40, 80
// and 100. The pauses count against the limit, and an early end of stream returns true.
bool App::ReadPaced(std::size_t n, std::string& out, std::size_t step, std::chrono::milliseconds pause,
                    std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (out.size() < n && !eof_) {
        std::this_thread::sleep_for(pause);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !Read(std::min(n, out.size() + step), out, left))
            return false;
    }
    return true;
}

bool App::WaitEof(std::chrono::milliseconds limit)
{
    std::string rest;
    // No string can reach SIZE_MAX, so Read comes back only at the end of the stream or at the
    // deadline. What arrives meanwhile is thrown away.
    return Read(SIZE_MAX, rest, limit) && eof_;
}

bool App::ShutWrite()
{
    return fd_ >= 0 && ::shutdown(fd_, SHUT_WR) == 0;
}

// Sends a request, closes only the sending direction and collects the answer up to the end of the
// stream. The Date header is cut out so that two answers can be compared as texts; failures come
// back as a text in angle brackets.
std::string HalfClosedHttp10Get(int port, const std::string& path, std::chrono::milliseconds shut_after,
                                std::chrono::milliseconds limit)
{
    App app(port);
    if (!app.ok() || !app.Write("GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"))
        return "<no connection>";
    // The half-close is the case's stimulus: the answer waits unread meanwhile.
    if (shut_after.count() > 0)
        std::this_thread::sleep_for(shut_after);
    std::string answer;
    if (!app.ShutWrite() || !app.Read(SIZE_MAX, answer, limit) || !app.ended())
        return "<no end after " + std::to_string(answer.size()) + " bytes>";
    const auto date = answer.find("\r\nDate: ");
    const auto head_end = answer.find("\r\n\r\n");
    // Removes the line break before Date up to the one that ends its line; the search starts 2
    // further on to pass the first. A Date in the body is left alone, because it must lie before
    // the end of the headers.
    if (date != std::string::npos && date < head_end)
        answer.erase(date, answer.find("\r\n", date + 2) - date);
    return answer;
}

// The step runs at once and then after each pause, so a period is the pace plus the step's own
// duration.
PacedLoop::PacedLoop(std::chrono::milliseconds pace, std::function<void()> step)
    : thread_([this, pace, step = std::move(step)] {
          while (!stop_) {
              step();
              std::this_thread::sleep_for(pace);
          }
      })
{
}

// Joining waits for a running step and its pause, so whatever the step refers to must live until
// this returns.
PacedLoop::~PacedLoop()
{
    stop_ = true;
    thread_.join();
}

// The thread starts here and Run uses the other members, so thread_ has to be declared after them:
// members are initialised in order of declaration.
PacedReader::PacedReader(int fd, std::size_t step, std::chrono::milliseconds tick, std::chrono::milliseconds after)
    : fd_(fd), step_(step), tick_(tick), after_(after), thread_([this] { Run(); })
{
}

// May be called again, since a joined thread is no longer joinable. The descriptor is left open.
void PacedReader::Stop()
{
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
}

std::string PacedReader::Bytes() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

std::size_t PacedReader::Count() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_.size();
}

void PacedReader::Run()
{
    const auto start = std::chrono::steady_clock::now();
    std::string buf(step_, '\0');
    while (!stop_) {
        if (!paused_ && std::chrono::steady_clock::now() - start >= after_) {
            // Takes at most one step per tick and does not block, so the stop and pause flags are
            // seen on every turn. While paused, unread data piles up in the socket and slows the
            // sender.
            const ssize_t r = ::recv(fd_, &buf[0], buf.size(), MSG_DONTWAIT);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
                ended_ = true;
                return;
            }
            if (r > 0) {
                // The lock covers the append only, so Bytes and Count do not wait for the socket
                // or the pause.
                std::lock_guard<std::mutex> lock(mutex_);
                bytes_.append(buf.data(), static_cast<std::size_t>(r));
            }
        }
        // The pace, not a wait for a condition.
        std::this_thread::sleep_for(tick_);
    }
}

void App::Reset()
{
    // Lingering switched on with a time of 0 makes close send a reset instead of an orderly end
    // and drops unsent data.
    const linger reset{1, 0};
    if (fd_ >= 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    Close();
}

void App::Close()
{
    if (fd_ >= 0)
        ::close(fd_);
    // Marks the socket as gone, so a second Close does nothing and ShutWrite returns false.
    fd_ = -1;
}

AcceptingSocket::AcceptingSocket(const std::string& address)
{
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    socklen_t len = sizeof a;
    // The port was left 0, so the system chooses one at bind and getsockname reads it back; it is
    // stored only if each step succeeded.
    if (::inet_pton(AF_INET, address.c_str(), &a.sin_addr) == 1 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 16) == 0 &&
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port_ = ntohs(a.sin_port);
}

AcceptingSocket::~AcceptingSocket()
{
    ::close(fd_);
}

// Does not return null: after a timeout the App holds descriptor -1.
std::unique_ptr<App> AcceptingSocket::Accept(std::chrono::milliseconds limit)
{
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0)
        return std::make_unique<App>(-1, App::adopt_t{});
    return std::make_unique<App>(::accept(fd_, nullptr, nullptr), App::adopt_t{});
}

namespace {
sockaddr_in LoopbackAddress(int port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
}
} // namespace

bool LoopbackConnectRefused(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    const sockaddr_in a = LoopbackAddress(port);
    // Only an active refusal counts, not other connect errors. errno is read before close can
    // change it.
    const bool refused = ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
    ::close(fd);
    return refused;
}

bool LoopbackPortFree(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // Lets the bind succeed while old connections on the port are still in TIME_WAIT; on Linux a
    // listening socket there still makes it fail.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in a = LoopbackAddress(port);
    const bool free = ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 1) == 0;
    ::close(fd);
    return free;
}

std::string OwnLoopbackAddress()
{
    // 127.0.0.0/8 is all loopback. The second byte is at least 1 (never 127.0.0.1) and
    // the last is neither 0 nor 255.
    const unsigned pid = static_cast<unsigned>(::getpid());
    return "127." + std::to_string(1 + (pid >> 14) % 254) + "." + std::to_string((pid >> 7) % 128) + "." +
           std::to_string(2 + pid % 128);
}

std::string HostNonLoopbackAddress()
{
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0)
        return {};
    std::string found;
    for (const ifaddrs* i = all; i && found.empty(); i = i->ifa_next) {
        // An interface may have no address at all, so the null test must come before its family is
        // read.
        if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !(i->ifa_flags & IFF_UP))
            continue;
        const in_addr a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
        if ((ntohl(a.s_addr) >> 24) == 127)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        if (::inet_ntop(AF_INET, &a, text, sizeof text))
            found = text;
    }
    ::freeifaddrs(all);
    return found;
}

// The same seed gives the same bytes, and a shorter pattern is the beginning of a longer one. The
// arithmetic wraps at 32 bits by design; seed 0 starts with the byte 0x41.
std::string Pattern(std::size_t n, unsigned seed)
{
    std::string s(n, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        // Takes the top byte, because the low bits of such a generator repeat after very few
        // steps.
        c = static_cast<char>(x >> 24);
    }
    return s;
}

// Samples about every 5 ms, so a shorter peak between two samples can be missed. A span of 0
// returns 0 without probing.
std::uint64_t Peak(const std::function<std::uint64_t()>& probe, std::chrono::milliseconds span)
{
    std::uint64_t peak = 0;
    const auto end = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < end) {
        peak = std::max(peak, probe());
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return peak;
}

} // namespace p2ptest
