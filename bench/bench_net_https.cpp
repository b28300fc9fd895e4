// One-shot HTTPS sessions per second against lighttpd (a new TLS connection, one GET of
// the mediaport file, one answer each), as a ratio to `openssl s_time -new` fetching the
// same file from the same server in the same run.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <regex>
#include <string>

#include "media_fixture.h"
#include "net_test_util.h"
#include "net_tls_fixture.h"
#include "net_web_fixture.h"
#include "vq_common/cert_pins.h"
#include "vq_resolve/session_simple_https.h"
#include "vq_entries/vq_net_start.h"

namespace {

// Both sides get this same duration: it bounds the library loop and is passed to `openssl s_time`
// as -time.
constexpr int kSeconds = 3;

// Hands the result of a session from the callback to the benchmark thread. One instance serves a
// whole run because wait() clears m_done again; that works for one outstanding session at a time,
// as two results in a row would merge into one.
class Waiter : public vqnet::simple_session_owner {
public:
    void handle_simple_session_result(const vqnet::simple_session_result& result) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ok = result.status == 200;
        m_done = true;
        m_cv.notify_all();
    }
    bool wait()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate is tested before sleeping, so a result that arrived ahead of this call is
        // not missed. After 10 s without a result m_done is still false and the session counts as
        // failed.
        m_cv.wait_for(lock, std::chrono::seconds(10), [&] { return m_done; });
        const bool ok = m_done && m_ok;
        // Without this reset the next wait() would return at once with the answer of the previous
        // session.
        m_done = false;
        return ok;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    bool m_done = false;
    bool m_ok = false;
};

// Runs sessions strictly one after another and returns -1 as soon as one fails or times out, so a
// rate is reported only for a run in which each session answered 200.
double LibrarySessionsPerSecond(unsigned port)
{
    vq::io_context& io = vqnet::net_pool().get_io_context();
    auto waiter = std::make_shared<Waiter>();
    int done = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(kSeconds);
    // The deadline is checked between sessions, so the last one may end after it.
    while (std::chrono::steady_clock::now() < end) {
        // The session is built and started inside a task of the io context; the benchmark thread
        // then blocks in wait() below until the result is handed over.
        io.sync_call([&] {
            auto session = std::make_shared<vqnet::session_simple_https>(waiter, io, vqnet::owner_kind::check_cgi,
                                                                         vqnet::session_type::target_cgi, false);
            session->start("127.0.0.1", port, "/cgi-bin/mediaport.cgi");
        });
        if (!waiter->wait())
            return -1;
        ++done;
    }
    // Divides by the time really spent, not by kSeconds, to account for the overrun of the last
    // session: 900 sessions in 3.02 s give 298.0/s, not 300/s.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return done / seconds;
}

double OpensslConnectionsPerSecond(unsigned port)
{
    int status = -1;
    const std::string out = vqtest::RunCapture({"openssl", "s_time", "-connect", "127.0.0.1:" + std::to_string(port),
                                                "-new", "-www", "/cgi-bin/mediaport.cgi", "-time",
                                                std::to_string(kSeconds)},
                                               &status);
    std::smatch match;
    // s_time prints one line based on CPU time and one with "real seconds"; the pattern picks the
    // second, since the library is also measured by wall clock. Output without that line gives -1.
    if (!std::regex_search(out, match, std::regex(R"((\d+) connections in (\d+) real seconds)")))
        return -1;
    const double seconds = std::stod(match[2].str());
    return seconds > 0 ? std::stod(match[1].str()) / seconds : -1;
}

} // namespace

int main()
{
    vqtest::TempDir dir;
    if (!vqnettest::MakeTestCertificates(dir.path())) {
        std::fprintf(stderr, "certificates could not be made\n");
        return 1;
    }
    // The document path has to match the one both measuring functions request, since anything but
    // a 200 fails the library run.
    vqnettest::Lighttpd server(dir.path(), dir.path(), {{"cgi-bin/mediaport.cgi", "<port>9000</port>"}});
    if (!server.running()) {
        std::fprintf(stderr, "lighttpd did not start\n");
        return 1;
    }
    // The pin file is placed in the temporary directory before the library starts.
    vqnet::cert_pins::instance().set_path(dir.file("VQNet.pins"));
    vqnet::start_library(dir.path());
    // The two runs follow each other, so they do not compete for the processor or the server.
    const double library = LibrarySessionsPerSecond(server.https_port());
    const double reference = OpensslConnectionsPerSecond(server.https_port());
    // Comes before the check of the figures, so that the library is reset after a failed run too.
    vqnettest::ResetNetLibrary();
    // Besides catching the -1 of a failed run, this keeps a zero reference out of the division
    // below.
    if (library <= 0 || reference <= 0) {
        std::fprintf(stderr, "a run failed (library %.1f/s, openssl %.1f/s)\n", library, reference);
        return 1;
    }
    std::printf("one-shot HTTPS sessions: %.1f/s; openssl s_time -new: %.1f/s; ratio %.2f\n", library, reference,
                library / reference);
    return 0;
}
