// One request of an application that ends its sending right after it (a half-close),
// through a port mapping to a device that the path dials at a listening socket of the
// test: the device's answer must reach the application whole, however late the device
// answers or however slowly the application reads.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/app_connection.h"

namespace p2ptest {

struct HalfCloseResult {
    // What went wrong before the answer could be read ("" when nothing did).
    std::string failure;
    // What the application read, and whether the end of stream followed within the limit.
    std::string got;
    bool ended = false;
};

// The application at `host`:`port` sends `request` and ends its sending; the device's side,
// accepted at `device`, reads the request, waits `delay` (the case's stimulus), writes
// `answer` and closes. Every wait is bounded by `limit`.
HalfCloseResult AnswerAfterHalfClose(int port, const std::string& host, AcceptingSocket& device,
                                     const std::string& request, const std::string& answer,
                                     std::chrono::milliseconds delay, std::chrono::milliseconds limit);

// `n` applications (at most 10) at once: the i-th sends "GET /i HTTP/1.0" and ends its
// sending; the device answers each request with `answer(i)` and closes. What each read.
std::vector<HalfCloseResult> AnswerEachAfterHalfClose(int port, const std::string& host, AcceptingSocket& device,
                                                      int n, const std::function<std::string(int)>& answer,
                                                      std::chrono::milliseconds limit);

// As AnswerAfterHalfClose without the delay, but the device keeps its side open and the
// application, with a receive buffer of 64 KiB, reads `before_pause` bytes, takes nothing for
// `pause` (the case's stimulus), then reads the rest; `ended` tells whether the connection then
// ended. `arrived` runs once the request reached the device (the test may shrink the mapped
// connection's buffers there, so that what the application leaves waits in the library).
HalfCloseResult PauseInTheAnswerAfterHalfClose(int port, const std::string& host, AcceptingSocket& device,
                                               const std::string& request, const std::string& answer,
                                               std::size_t before_pause, std::chrono::milliseconds pause,
                                               std::chrono::milliseconds limit, const std::function<void()>& arrived);

} // namespace p2ptest
