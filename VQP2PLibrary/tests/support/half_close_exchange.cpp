/*
 * Plays both ends of a port mapping: an App that sends a request and half-closes, and the device's
 * connection taken from the listening socket. SendAndShut does the shared opening, and the request
 * must have reached the device before any answer is written. The variants then differ in what
 * strains the path: a late answer, several connections at once, or a reader that pauses in
 * mid-answer. Failures come back as text in the result, so the calling test decides what to
 * report.
 */
#include "support/half_close_exchange.h"

#include <sys/socket.h>

#include <memory>
#include <thread>

namespace p2ptest {

namespace {

// The application's request and half-close, then the device's side with the request read.
std::unique_ptr<App> SendAndShut(App& app, AcceptingSocket& device, const std::string& request,
                                 std::chrono::milliseconds limit, std::string& failure)
{
    if (!app.ok() || !app.Write(request) || !app.ShutWrite()) {
        failure = "<no application connection>";
        return nullptr;
    }
    auto dev = device.Accept(limit);
    std::string got;
    // Accept signals a time-out by an App that is not ok(), so this is tested before anything is
    // read.
    if (!dev->ok()) {
        failure = "<no device connection>";
        return nullptr;
    }
    if (!dev->Read(request.size(), got, limit) || got != request) {
        failure = "<no request at the device>";
        return nullptr;
    }
    return dev;
}

} // namespace

HalfCloseResult AnswerAfterHalfClose(int port, const std::string& host, AcceptingSocket& device,
                                     const std::string& request, const std::string& answer,
                                     std::chrono::milliseconds delay, std::chrono::milliseconds limit)
{
    HalfCloseResult out;
    App app(port, host);
    auto dev = SendAndShut(app, device, request, limit, out.failure);
    if (!dev)
        return out;
    std::this_thread::sleep_for(delay);
    if (!dev->Write(answer)) {
        out.failure = "<the device could not answer>";
        return out;
    }
    // The close gives the application its end of stream, without which the read below would run
    // into its limit.
    dev->Close();
    // SIZE_MAX is never reached, so Read stops at the end of stream or on time-out, and bytes
    // beyond the expected answer show up in `got` too.
    out.ended = app.Read(SIZE_MAX, out.got, limit) && app.ended();
    return out;
}

std::vector<HalfCloseResult> AnswerEachAfterHalfClose(int port, const std::string& host, AcceptingSocket& device,
                                                      int n, const std::function<std::string(int)>& answer,
                                                      std::chrono::milliseconds limit)
{
    const auto request = [](int i) { return "GET /" + std::to_string(i) + " HTTP/1.0\r\n\r\n"; };
    std::vector<HalfCloseResult> out(static_cast<std::size_t>(n));
    std::vector<std::unique_ptr<App>> apps;
    for (int i = 0; i < n; ++i) {
        apps.push_back(std::make_unique<App>(port, host));
        if (!apps.back()->ok() || !apps.back()->Write(request(i)) || !apps.back()->ShutWrite())
            out[i].failure = "<no application connection>";
    }
    // The device's sides come in the order the paths are ready; each request says whose.
    for (int k = 0; k < n; ++k) {
        auto dev = device.Accept(limit);
        std::string got;
        // The requests have equal length because i is a single digit, so request(0) gives the size
        // for all. In "GET /3 HTTP/1.0" the character at index 5 is '3', and '3' - '0' picks
        // answer(3). `dev` is destroyed at the end of each pass, which closes that connection
        // after its answer.
        if (!dev->ok() || !dev->Read(request(0).size(), got, limit) || got.size() < 6) {
            out[k].failure = "<a request did not reach the device>";
            return out;
        }
        if (!dev->Write(answer(got[5] - '0')))
            out[k].failure = "<the device could not answer>";
    }
    for (int i = 0; i < n; ++i)
        out[i].ended = apps[i]->Read(SIZE_MAX, out[i].got, limit) && apps[i]->ended();
    return out;
}

HalfCloseResult PauseInTheAnswerAfterHalfClose(int port, const std::string& host, AcceptingSocket& device,
                                               const std::string& request, const std::string& answer,
                                               std::size_t before_pause, std::chrono::milliseconds pause,
                                               std::chrono::milliseconds limit, const std::function<void()>& arrived)
{
    HalfCloseResult out;
    App app(port, host);
    const int receive_buffer = 64 << 10;
    ::setsockopt(app.fd(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    auto dev = SendAndShut(app, device, request, limit, out.failure);
    if (!dev)
        return out;
    arrived();
    // The write needs its own thread: an answer larger than the buffers on the way blocks it while
    // the application pauses, and this thread must go on to read.
    std::thread write([&] { dev->Write(answer); });
    const bool before = app.Read(before_pause, out.got, limit);
    std::this_thread::sleep_for(pause);
    const bool rest = before && app.Read(answer.size(), out.got, limit);
    // After a time-out the writer may still be blocked. The shutdown makes its send fail, so
    // join() returns; the descriptor stays open until `dev` is destroyed.
    if (out.got.size() < answer.size())
        ::shutdown(dev->fd(), SHUT_RDWR);  // frees a writer still blocked
    write.join();
    if (!rest)
        out.failure = "<the answer stopped after " + std::to_string(out.got.size()) + " bytes>";
    out.ended = app.WaitEof(limit);
    return out;
}

} // namespace p2ptest
