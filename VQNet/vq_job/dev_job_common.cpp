/*
 * Small stateless helpers for the device jobs that wrap JSON parsing, socket time-outs and the
 * steady clock.
 */
#include "vq_job/dev_job_common.h"

#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include <sys/socket.h>
#include <sys/time.h>

namespace vqnet {

bool parse_caller_json(const char* text, Json::Value& out)
{
    if (!text)
        return false;
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    try {
        return reader->parse(text, text + std::strlen(text), &out, &errors);
    } catch (const std::exception&) {
        return false;
    }
}

bool set_socket_timeout(int sock, int option, unsigned seconds)
{
    // Zeroing leaves tv_usec at 0; with seconds 0 the socket then waits without a time limit.
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(seconds);
    return ::setsockopt(sock, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

std::uint64_t steady_now_ms()
{
    // The clock's epoch is arbitrary, so only differences between two readings mean anything.
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

} // namespace vqnet
