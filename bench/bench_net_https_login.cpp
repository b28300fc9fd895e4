// Logins over https to 64 simulated recorders on 127.0.0.10 … 127.0.0.73: the login time
// (the address known to the device-information callback: the Digest login with its 401,
// the device information, the channels) at p50 and p99, as a ratio to `curl` sending the
// same three requests over one connection to the same recorders, in the same run; one
// device at a time, then all 64 at once. Then the io thread's CPU time per heart beat
// while all stay logged in. The curl times include starting the process.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "media_fixture.h"
#include "net_http_fixture.h"
#include "net_owner_fixture.h"
#include "net_test_util.h"
#include "simrec_process.h"
#include "vq_conn/DevConnection.h"
#include "vq_conn/session_conn.h"

namespace {

// With kFirstOctet this fixes the address range, and it also sets how many names the certificate
// carries and how many curl processes run at once.
constexpr int kRecorders = 64;
constexpr int kFirstOctet = 10;
// With the 4 s window this gives about 16 heart beats per device, so around 1024 over 64 devices,
// enough to average the CPU time over.
constexpr auto kHeartBeat = std::chrono::milliseconds(250);
constexpr auto kHeartWindow = std::chrono::seconds(4);
// Sent by both curl logins, the untimed one that fetches the cookie and token and the timed one.
constexpr const char* kLoginBody = "{\"data\":{}}";

using clock_type = std::chrono::steady_clock;

// Used for the certificate as well as for the recorders' configuration, so the names in the
// certificate match the addresses in use.
std::string AddressOf(int i)
{
    return "127.0.0." + std::to_string(kFirstOctet + i);
}

// A certificate of the test CA naming every recorder's address.
bool MakeRecorderCertificate(const vqtest::TempDir& dir)
{
    // A client that connects to an IP address checks it against the IP entries of the certificate,
    // so each recorder needs its own; the common name would not do.
    std::string alt = "DNS:localhost";
    for (int i = 0; i < kRecorders; ++i)
        alt += ",IP:" + AddressOf(i);
    int status = -1;
    // Reads ca.pem and ca.key from the directory, so they have to exist by now; main calls this
    // second for that reason.
    vqtest::RunCapture({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-keyout", dir.file("rec.key"), "-out", dir.file("rec.pem"), "-days", "2", "-subj",
                        "/CN=recorders", "-addext", "subjectAltName=" + alt, "-addext", "basicConstraints=CA:FALSE",
                        "-CA", dir.file("ca.pem"), "-CAkey", dir.file("ca.key")},
                       &status);
    return status == 0;
}

// One device's login, timed: the device-information callback ends it.
struct Login {
    // The session holds a pointer to this connection. Members are destroyed in reverse order, so
    // declaring it first keeps it alive until the session member is released.
    vqnet::DevConnection conn;
    std::shared_ptr<vqnet::session_conn> session;
    clock_type::time_point start;
    // Stays at -1 until the login has ended. Atomic because the callback writes it while the main
    // thread polls it.
    std::atomic<long long> done_ns{-1};
    std::atomic<int> failures{0};

    // The time is taken here, in the callback, so the polling interval of RunLogins does not add
    // to it.
    static void OnText(unsigned, const char*, const char*, void* user)
    {
        auto* self = static_cast<Login*>(user);
        self->done_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_type::now() - self->start).count();
    }
    static void OnMessage(unsigned code, void*, void* user)
    {
        // A counted failure ends the wait in RunLogins early instead of letting it run into the 30
        // s limit.
        if (code == 2 || code == 3)
            ++static_cast<Login*>(user)->failures;
    }
};

// The address is given at once: the login alone is timed, not the probes that find it.
class KnownAddressSession : public vqnet::session_conn {
public:
    using session_conn::session_conn;

protected:
    // Empty on purpose: RunLogins supplies the address itself through on_success().
    void start_resolution() override {}
    void stop_resolution() override {}
};

// Builds a session without starting it. The session keeps pointers to `login` as its connection
// and as user data, so the Login must stay at one address and outlive the session's callbacks;
// that is why the callers hold it by unique_ptr.
std::shared_ptr<vqnet::session_conn> MakeSession(Login& login, const vqnettest::SimRec& rec)
{
    Json::Value p;
    p["ip or id"] = rec.address();
    p["port"] = rec.port();
    p["p2p type"] = "ip";
    p["protocol"] = "https";
    p["has_real_protocol"] = true;
    vqnet::dev_login_info info;
    info.ip_or_id = rec.address();
    info.port = static_cast<unsigned short>(rec.port());
    info.real_ip_or_id = rec.address();
    info.real_port = static_cast<unsigned short>(rec.port());
    info.user = "admin";
    info.password = "secret";
    info.protocol = "https";
    info.reconnect = false;
    info.log_dev = "[" + rec.address() + "]";
    // Both callbacks pass through void*, so the compiler cannot check their signatures. A change
    // to OnMessage or OnText must be matched to the type the session calls them with.
    info.message_callback_ex = reinterpret_cast<void*>(&Login::OnMessage);
    info.login_text_callback = reinterpret_cast<void*>(&Login::OnText);
    info.user_data = &login;
    login.conn.running = true;
    login.conn.log_tag = rec.address();
    // An empty indentation makes the writer put the JSON on one line.
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    auto session =
        std::make_shared<KnownAddressSession>(&login.conn, vqnettest::NetIo(), Json::writeString(b, p), std::move(info));
    // Set before the caller runs start(), so the short interval is in place from the first heart
    // beat.
    session->http_timing.heart_beat = kHeartBeat;
    return session;
}

// Starts the logins of `logins[first, last)` in one io task; false when one failed or
// did not end within 30 s.
bool RunLogins(std::vector<std::unique_ptr<Login>>& logins, const std::vector<std::unique_ptr<vqnettest::SimRec>>& recs,
               std::size_t first, std::size_t last)
{
    // Building the sessions has a loop of its own, ahead of the clock, so its cost is not part of
    // the login times.
    vqnettest::NetIo().sync_call([&] {
        for (std::size_t i = first; i < last; ++i) {
            logins[i] = std::make_unique<Login>();
            logins[i]->session = MakeSession(*logins[i], *recs[i]);
        }
        // One start time is shared by the whole range. With 64 logins at once, the figure of a
        // late device therefore includes the time spent launching those before it.
        const auto start = clock_type::now();
        for (std::size_t i = first; i < last; ++i) {
            Login& login = *logins[i];
            login.start = start;
            login.session->start();
            // Reports the address as found straight after start(), taking the place of the
            // resolution that KnownAddressSession switches off.
            vqnet::ip_info at;
            at.host = recs[i]->address();
            at.port = static_cast<std::uint32_t>(recs[i]->port());
            at.protocol = "https";
            login.session->on_success("known", at, true);
        }
    });
    // The main thread polls every millisecond until each login in the range has finished or
    // failed, or 30 s have passed.
    const auto limit = clock_type::now() + std::chrono::seconds(30);
    auto ended = [&] {
        return std::all_of(logins.begin() + first, logins.begin() + last,
                           [](const auto& l) { return l->done_ns >= 0 || l->failures; });
    };
    while (!ended() && clock_type::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Stricter than `ended`: a login that merely failed, or is still open at the limit, makes the
    // result false.
    return std::all_of(logins.begin() + first, logins.begin() + last, [](const auto& l) { return l->done_ns >= 0; });
}

// The sessions are stopped in a task of the io context, and the objects are destroyed only after
// that task has returned. Entries may be null, because a failed one-by-one run leaves the later
// ones unset and a second call finds them already released.
void StopLogins(std::vector<std::unique_ptr<Login>>& logins)
{
    vqnettest::NetIo().sync_call([&] {
        for (auto& login : logins)
            if (login && login->session)
                login->session->stop();
    });
    for (auto& login : logins)
        login.reset();
}

// Needs an entry with a finished login in each place: a null one would be dereferenced, and an
// open one would give -1 ns as its time. The callers ensure this by checking RunLogins first.
std::vector<double> Seconds(const std::vector<std::unique_ptr<Login>>& logins)
{
    std::vector<double> out;
    for (const auto& login : logins)
        out.push_back(static_cast<double>(login->done_ns) / 1e9);
    return out;
}

// Nearest-rank percentile, on a copy so that the caller's order is kept; `v` must not be empty.
// For 64 values p50 has rank ceil(32) = 32 and reads index 31; p99 has rank ceil(63.36) = 64 and
// reads index 63, which is the slowest login.
double Percentile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    const std::size_t rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(v.size())));
    return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// This clock measures the thread that reads it, so the reading has to happen inside a task on the
// io thread; read from the main thread it would give the wrong thread's time.
long long IoThreadCpuNs()
{
    long long ns = -1;
    vqnettest::NetIo().sync_call([&] {
        timespec ts{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        ns = static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
    });
    return ns;
}

// Counts over the recorders' whole logs, which also hold the beats of the one-by-one run. The
// number is useful only as the difference between two calls.
std::size_t HeartBeats(const std::vector<std::unique_ptr<vqnettest::SimRec>>& recs)
{
    std::size_t n = 0;
    for (const auto& rec : recs)
        for (const Json::Value& e : rec->WireLog())
            if (e["target"].asString() == "/API/Login/Heartbeat")
                ++n;
    return n;
}

// More than TLS: the POST method, the content type and the discarded body are here too. CurlLogin
// repeats the set for each of its three requests.
std::vector<std::string> TlsOptions(const vqtest::TempDir& dir)
{
    return {"-s", "-o", "/dev/null", "--cacert", dir.file("ca.pem"), "-X", "POST", "-H", "Content-Type: application/json"};
}

// A cookie and token of the recorder, from a login of its own (curl cannot carry the token
// from one answer into the next request).
bool CurlSession(const vqtest::TempDir& dir, const std::string& url, std::string& cookie, std::string& token)
{
    // Writes the headers to standard output and drops the body, so `head` holds just header
    // blocks, including that of the 401 which opens the Digest exchange.
    int status = -1;
    const std::string head = vqtest::RunCapture({"curl", "-s", "-o", "/dev/null", "-D", "-", "--cacert",
                                                 dir.file("ca.pem"), "--digest", "-u", "admin:secret", "-X", "POST",
                                                 "-d", kLoginBody, url + "/API/Web/Login"},
                                                &status);
    // Header names are not case-sensitive, hence icase in both searches. A missing cookie or token
    // makes the function return false.
    std::smatch m;
    if (status != 0 || !std::regex_search(head, m, std::regex(R"(Set-Cookie: ([^\r\n]+))", std::regex::icase)))
        return false;
    cookie = m[1].str();
    if (!std::regex_search(head, m, std::regex(R"(X-csrftoken: ([^\r\n]+))", std::regex::icase)))
        return false;
    token = m[1].str();
    return true;
}

// The three requests over one connection; the seconds the process took, or -1.
double CurlLogin(const vqtest::TempDir& dir, const std::string& url, const std::string& cookie,
                 const std::string& token)
{
    // The -w text prints the final status and the number of new connections for a request; the
    // check below relies on this exact format, trailing space included.
    std::vector<std::string> argv = {"curl", "-w", "%{http_code}:%{num_connects} "};
    const std::vector<std::string> tls = TlsOptions(dir);
    argv.insert(argv.end(), tls.begin(), tls.end());
    argv.insert(argv.end(), {"--digest", "-u", "admin:secret", "-d", kLoginBody, url + "/API/Web/Login"});
    for (const char* target : {"/API/Login/DeviceInfo/Get", "/API/Login/ChannelInfo/Get"}) {
        // curl forgets the options given so far at --next, so the output format and the TLS
        // options have to be given again.
        argv.insert(argv.end(), {"--next", "-w", "%{http_code}:%{num_connects} "});
        argv.insert(argv.end(), tls.begin(), tls.end());
        argv.insert(argv.end(), {"-H", "Cookie: " + cookie, "-H", "X-csrftoken: " + token, url + target});
    }
    int status = -1;
    const auto start = clock_type::now();
    const std::string out = vqtest::RunCapture(argv, &status);
    const double seconds = std::chrono::duration<double>(clock_type::now() - start).count();
    // Accepts the run only if all three requests ended in 200 and the first alone opened a
    // connection: "200:1" and then twice "200:0". A reconnect would add a TLS handshake and spoil
    // the comparison.
    if (status != 0 || out != "200:1 200:0 200:0 ") {
        std::fprintf(stderr, "curl to %s: status %d, %s\n", url.c_str(), status, out.c_str());
        return -1;
    }
    return seconds;
}

} // namespace

int main()
{
    vqtest::TempDir dir;
    if (!vqnettest::StartNetForHttp(dir) || !MakeRecorderCertificate(dir)) {
        std::fprintf(stderr, "set-up failed\n");
        return 1;
    }
    gEnableHttpStatus = false;

    // Sized in advance, so the starter threads can each fill their own slots without a lock.
    std::vector<std::unique_ptr<vqnettest::SimRec>> recs(kRecorders);
    {
        std::vector<std::thread> starters;
        std::atomic<int> started{0};
        for (int t = 0; t < 8; ++t)
            starters.emplace_back([&, t] {
                // Eight threads share the recorders by stride: thread 3 takes 3, 11, 19 and so on
                // up to 59, so no index is handled twice.
                for (int i = t; i < kRecorders; i += 8) {
                    Json::Value c;
                    c["address"] = AddressOf(i);
                    c["cert"] = dir.file("rec.pem");
                    c["key"] = dir.file("rec.key");
                    c["event_delay"] = 20; // no event check returns while heart beats are counted
                    recs[i] = std::make_unique<vqnettest::SimRec>();
                    if (recs[i]->StartHttp(c))
                        ++started;
                }
            });
        // The joins also make sure that `recs` is completely filled before the main thread uses
        // it.
        for (std::thread& t : starters)
            t.join();
        if (started != kRecorders) {
            std::fprintf(stderr, "%d of %d recorders started\n", started.load(), kRecorders);
            return 1;
        }
    }

    // The library: one device at a time, then all at once; the heart beats while every
    // device stays logged in.
    std::vector<std::unique_ptr<Login>> logins(kRecorders);
    // Carries the first failure through the steps below: later measurements are skipped, but the
    // stopping of sessions and recorders still runs.
    bool ok = true;
    // Devices already logged in stay connected while the next one is timed; they are stopped
    // together after the loop.
    for (std::size_t i = 0; ok && i < logins.size(); ++i)
        ok = RunLogins(logins, recs, i, i + 1);
    // The times have to be copied out before StopLogins, which releases the Login objects that
    // hold them.
    const std::vector<double> ours_one = ok ? Seconds(logins) : std::vector<double>();
    StopLogins(logins);
    ok = ok && RunLogins(logins, recs, 0, logins.size());
    const std::vector<double> ours_all = ok ? Seconds(logins) : std::vector<double>();
    long long cpu0 = -1, cpu1 = -1;
    std::size_t beats0 = 0, beats1 = 0;
    if (ok) {
        // Lets two heart beat intervals pass first, so that work left over from the logins is not
        // charged to the heart beats.
        std::this_thread::sleep_for(kHeartBeat * 2);
        // CPU time and beats are read in the same order at both ends of the window, so the two
        // differences span about the same time.
        cpu0 = IoThreadCpuNs();
        beats0 = HeartBeats(recs);
        std::this_thread::sleep_for(kHeartWindow);
        cpu1 = IoThreadCpuNs();
        beats1 = HeartBeats(recs);
    }
    StopLogins(logins);

    // The reference: curl, each over one connection.
    std::vector<std::string> urls, cookies(kRecorders), tokens(kRecorders);
    // Fetches a cookie and token for each device ahead of the timed runs, so these extra logins do
    // not count.
    for (int i = 0; i < kRecorders; ++i) {
        urls.push_back("https://" + recs[i]->address() + ":" + std::to_string(recs[i]->port()));
        if (ok && !CurlSession(dir, urls[i], cookies[i], tokens[i])) {
            std::fprintf(stderr, "curl could not log in to %s\n", urls[i].c_str());
            ok = false;
        }
    }
    std::vector<double> curl_one(kRecorders, -1), curl_all(kRecorders, -1);
    // The assignment inside the condition stores the time and stops the loop at the first -1.
    for (int i = 0; ok && i < kRecorders; ++i)
        ok = (curl_one[i] = CurlLogin(dir, urls[i], cookies[i], tokens[i])) > 0;
    if (ok) {
        // One thread and one curl process per device, matching the library's 64 logins at once.
        // Each thread writes its own element, and the joins come before the values are read.
        std::vector<std::thread> runs;
        for (int i = 0; i < kRecorders; ++i)
            runs.emplace_back([&, i] { curl_all[i] = CurlLogin(dir, urls[i], cookies[i], tokens[i]); });
        for (std::thread& t : runs)
            t.join();
        ok = std::all_of(curl_all.begin(), curl_all.end(), [](double v) { return v > 0; });
    }

    // Recorders and library are shut down before `ok` is looked at, so a failed run ends in the
    // same way as a good one.
    for (auto& rec : recs)
        rec->Stop();
    vqnettest::StopNetForHttp();

    if (!ok) {
        std::fprintf(stderr, "a login failed or did not end\n");
        return 1;
    }
    // Both sides go through the same percentile function; a ratio below 1 means that the library
    // was faster than curl.
    auto report = [](const char* how, const std::vector<double>& ours, const std::vector<double>& curl) {
        const double p50 = Percentile(ours, 0.50), p99 = Percentile(ours, 0.99);
        const double c50 = Percentile(curl, 0.50), c99 = Percentile(curl, 0.99);
        std::printf("https logins, %s: library p50 %.1f ms, p99 %.1f ms; curl p50 %.1f ms, p99 %.1f ms\n", how,
                    p50 * 1e3, p99 * 1e3, c50 * 1e3, c99 * 1e3);
        std::printf("  ratio p50: %.2f, p99: %.2f (library / curl)\n", p50 / c50, p99 / c99);
    };
    report("one device at a time", ours_one, curl_one);
    report("64 devices at once", ours_all, curl_all);
    // Zero beats would make the division below meaningless, and a -1 from IoThreadCpuNs means that
    // no reading was taken.
    const std::size_t beats = beats1 - beats0;
    if (beats == 0 || cpu0 < 0 || cpu1 < 0) {
        std::fprintf(stderr, "no heart beat counted\n");
        return 1;
    }
    // Everything the io thread did in the window is spread over the beats: 200,000,000 ns for 1024
    // beats prints as 195.3 us.
    std::printf("io thread CPU per heart beat: %.1f us (%zu heart beats in %lld ms)\n",
                static_cast<double>(cpu1 - cpu0) / 1e3 / static_cast<double>(beats), beats,
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(kHeartWindow).count()));
    return 0;
}
