// Two-way talk and remote upgrade against the simulated recorder, each with a reference
// run on loopback in the same process run:
// 1. Talk round trip: one 1008-byte sound frame (the talk instance's A-law frame size)
//    handed to VQNetSendDualtalkData at a time, timed until its echo reaches the talk data
//    callback, over V0 packs and over sealed V1 frames (mode 4); median and 99th
//    percentile, against the same frames sent to `socat TCP-LISTEN:...,PIPE` (an echo)
//    and read back by a blocking socket.
// 2. Upgrade throughput: a 64 MiB firmware file sent raw (kind 7) and by parts (kind 3,
//    4096-byte framed blocks), from the start of the job to its result, as a ratio to
//    iperf3 moving 64 MiB over loopback.
// The recorder is a Python process that logs every frame and block: the figures bound
// what the library adds from above.
// Usage: bench_net_talk [frames] (400 by default).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "VQNet.h"
#include "dev_stream_fixture.h"
#include "media_fixture.h"
#include "net_http_fixture.h"
#include "net_replayer.h"
#include "simrec_process.h"
#include "talk_audio_fixture.h"
#include "vq_common/vq_bytes.h"
#include "vq_conn/DevConnection.h"
#include "vq_talk/DevDualtalk.h"
#include "vq_upgrade/DevRemoteUpgrade.h"
#include "vq_upgrade/firmware_file.h"

extern char** environ;

namespace {

using clock_type = std::chrono::steady_clock;
constexpr std::size_t kFrameBytes = 1008;
constexpr std::uint64_t kFirmwareBytes = 64ull << 20;

struct Delays {
    double median_us = 0, p99_us = 0;
    std::size_t count = 0;
};

Delays Summary(std::vector<double> us)
{
    Delays d;
    d.count = us.size();
    if (us.empty())
        return d;
    std::sort(us.begin(), us.end());
    d.median_us = us[us.size() / 2];
    d.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    return d;
}

// One frame of `kFrameBytes` numbered `n` (frame number at header byte 8).
std::vector<std::uint8_t> Frame(std::uint32_t n)
{
    std::vector<std::uint8_t> f(kFrameBytes, 0xD5);
    std::memcpy(f.data(), "ZKFm", 4);
    f[4] = 'A';
    f[5] = 1;
    const std::uint32_t size = kFrameBytes - 40;
    std::memcpy(f.data() + 8, &n, 4);
    std::memcpy(f.data() + 12, &size, 4);
    return f;
}

// The talk job's data callback: the number of the last echoed frame.
struct Echoes {
    std::mutex mutex;
    std::condition_variable cv;
    std::uint32_t last = 0;
    static void OnData(const char* frame, unsigned length, void* user)
    {
        if (!frame || length < 40)
            return;
        auto* e = static_cast<Echoes*>(user);
        std::uint32_t n = 0;
        std::memcpy(&n, frame + 8, 4);
        {
            std::lock_guard<std::mutex> lock(e->mutex);
            e->last = n;
        }
        e->cv.notify_all();
    }
    bool WaitFor(std::uint32_t n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] { return last == n; });
    }
};

// The bench links the library's static core beside its shared object, whose C entries
// would come first: it drives the connection and the jobs behind the entries directly.
struct Connection {
    vqnet::DevConnection conn;
    explicit Connection(const vqnettest::SimRec& rec)
    {
        const VQNetConnectionParamV1 r = vqnettest::BinaryConnectionRequest(rec);
        started = conn.StartEx(&r, false);
    }
    ~Connection()
    {
        conn.StopJobs();
        conn.Stop(false);
    }
    bool LoggedIn()
    {
        for (int i = 0; started && i < 200; ++i) {
            if (conn.logged_in.load())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    bool started = false;
};

// Round trips of `frames` frames through the talk job on a recorder announcing `announced`.
Delays TalkRoundTrips(int announced, int frames)
{
    vqnettest::SimRec rec;
    Json::Value c = vqnettest::BinaryRecorderConfig(announced);
    c["talk"] = Json::Value(Json::objectValue);
    if (!rec.Start(c))
        return {};
    Delays d;
    {
        Connection conn(rec);
        if (!conn.LoggedIn())
            return {};
        Echoes echoes;
        VQNetDualtalkParam p{};
        p.data_callback = &Echoes::OnData;
        p.user_data = &echoes;
        vqnet::DevDualtalkWrapper talk(&conn.conn);
        std::vector<double> us;
        if (talk.Start(&p)) {
            // A first frame once the device accepted the talk, and its echo.
            constexpr std::uint32_t kWarmUp = 0xFFFF0000u;
            const std::vector<std::uint8_t> first = Frame(kWarmUp);
            for (int i = 0; i < 200 && !talk.SendData(first.data(), kFrameBytes); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            echoes.WaitFor(kWarmUp);
            for (int i = 1; i <= frames; ++i) {
                const std::vector<std::uint8_t> f = Frame(static_cast<std::uint32_t>(i));
                const auto start = clock_type::now();
                if (!talk.SendData(f.data(), kFrameBytes) || !echoes.WaitFor(static_cast<std::uint32_t>(i)))
                    break;
                us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
            }
            talk.Stop();
        }
        d = Summary(us);
    }
    rec.Stop();
    return d;
}

int FreePort()
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// The same frames through socat's echo, one at a time, on a blocking socket.
Delays SocatRoundTrips(int frames)
{
    if (!vqtest::HaveProgram("socat"))
        return {};
    const int port = FreePort();
    const std::string listen = "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr";
    std::vector<std::string> args = {"socat", listen, "PIPE"};
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawnp(&pid, "socat", nullptr, nullptr, argv.data(), environ) != 0)
        return {};
    int fd = -1;
    for (int i = 0; i < 100 && fd < 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            close(fd);
            fd = -1;
        }
    }
    std::vector<double> us;
    if (fd >= 0) {
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::vector<std::uint8_t> back(kFrameBytes);
        for (int i = 1; i <= frames; ++i) {
            const std::vector<std::uint8_t> f = Frame(static_cast<std::uint32_t>(i));
            const auto start = clock_type::now();
            if (send(fd, f.data(), f.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(f.size()))
                break;
            std::size_t got = 0;
            while (got < back.size()) {
                const ssize_t n = recv(fd, back.data() + got, back.size() - got, 0);
                if (n <= 0)
                    break;
                got += static_cast<std::size_t>(n);
            }
            if (got != back.size())
                break;
            us.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - start).count());
        }
        close(fd);
    }
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    return Summary(us);
}

// A firmware file of one part covering `bytes` after the head and table, with its
// checksum, or (raw) plain pattern bytes.
bool WriteFirmware(const std::string& path, bool raw)
{
    constexpr std::size_t kHead = vqnet::kFirmwareHeadSize, kEntry = vqnet::kFirmwarePartEntry;
    std::vector<std::uint8_t> file(raw ? kFirmwareBytes : kHead + kEntry + kFirmwareBytes);
    for (std::size_t i = 0; i < file.size(); ++i)
        file[i] = static_cast<std::uint8_t>(i * 7 + (i >> 12));
    if (!raw) {
        vqnet::store_u32(file.data() + 12, 1);
        std::uint8_t* entry = file.data() + kHead;
        vqnet::store_u32(entry + 8, static_cast<std::uint32_t>(kHead + kEntry));
        vqnet::store_u32(entry + 12, static_cast<std::uint32_t>(kFirmwareBytes));
        vqnet::store_u32(entry + 16, 0);
        std::uint32_t reg = vqnet::upgrade_crc(0, file.data(), 4);
        reg = vqnet::upgrade_crc(reg, file.data() + 8, file.size() - 8);
        vqnet::store_u32(file.data() + 4, reg);
    }
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    return static_cast<bool>(out);
}

struct UpgradeResult {
    std::mutex mutex;
    std::condition_variable cv;
    unsigned final_code = 0;
    static void OnMessage(unsigned code, std::uintptr_t, void* user)
    {
        if (code == 394 || code == 402 || code == 764)
            return;
        auto* u = static_cast<UpgradeResult*>(user);
        {
            std::lock_guard<std::mutex> lock(u->mutex);
            u->final_code = code;
        }
        u->cv.notify_all();
    }
};

// Seconds from the start of the job to its result; negative when it did not end in 391.
double UpgradeSeconds(const std::string& path, int kind)
{
    vqnettest::SimRec rec;
    Json::Value c = vqnettest::BinaryRecorderConfig(-1);
    c["upgrade"]["mask"] = 1;
    c["upgrade"]["final"] = 0;
    if (!rec.Start(c))
        return -1;
    double seconds = -1;
    Connection conn(rec);
    if (conn.LoggedIn()) {
        UpgradeResult u;
        VQNetRemoteUpgradeParamEx p{};
        p.path = path.c_str();
        p.kind = kind;
        p.callback = &UpgradeResult::OnMessage;
        p.user_data = &u;
        const auto start = clock_type::now();
        vqnet::DevRemoteUpgrade job(&conn.conn);
        if (job.Start(p)) {
            std::unique_lock<std::mutex> lock(u.mutex);
            u.cv.wait_for(lock, std::chrono::seconds(300), [&] { return u.final_code != 0; });
            if (u.final_code == 391)
                seconds = std::chrono::duration<double>(clock_type::now() - start).count();
            lock.unlock();
            job.Stop();
        }
    }
    rec.Stop();
    return seconds;
}

} // namespace

int main(int argc, char** argv)
{
    const int frames = argc > 1 ? std::max(10, std::atoi(argv[1])) : 400;
    vqtest::TempDir dir;
    if (!vqnettest::StartNetForHttp(dir)) {
        std::printf("the network library did not start\n");
        return 1;
    }

    std::printf("talk round trip of a %zu-byte frame, %d frames each:\n", kFrameBytes, frames);
    const Delays socat = SocatRoundTrips(frames);
    if (socat.count)
        std::printf("  socat echo        median %8.1f us  p99 %8.1f us\n", socat.median_us, socat.p99_us);
    else
        std::printf("  socat echo        not run (socat missing or failed)\n");
    const struct {
        const char* name;
        int announced;
    } roads[] = {{"V0 packs", -1}, {"V1 sealed", 4}};
    for (const auto& road : roads) {
        const Delays d = TalkRoundTrips(road.announced, frames);
        if (!d.count) {
            std::printf("  %-17s failed\n", road.name);
            continue;
        }
        std::printf("  %-17s median %8.1f us  p99 %8.1f us  (%zu frames)", road.name, d.median_us, d.p99_us, d.count);
        if (socat.count)
            std::printf("  ratio to socat: median %.1f, p99 %.1f", d.median_us / socat.median_us,
                        d.p99_us / socat.p99_us);
        std::printf("\n");
    }

    std::printf("upgrade of a 64 MiB firmware:\n");
    const double iperf = vqbench::Iperf3LoopbackRate(kFirmwareBytes);
    if (iperf > 0)
        std::printf("  iperf3            %8.1f MiB/s\n", iperf / (1 << 20));
    else
        std::printf("  iperf3            not run (iperf3 missing or failed)\n");
    const struct {
        const char* name;
        const char* file;
        int kind;
    } kinds[] = {{"raw (kind 7)", "raw.bin", 7}, {"by parts (kind 3)", "parts.bin", 3}};
    for (const auto& k : kinds) {
        const std::string path = dir.file(k.file);
        if (!WriteFirmware(path, k.kind == 7)) {
            std::printf("  %-17s could not write the file\n", k.name);
            continue;
        }
        const double s = UpgradeSeconds(path, k.kind);
        if (s <= 0) {
            std::printf("  %-17s failed\n", k.name);
            continue;
        }
        const double rate = static_cast<double>(kFirmwareBytes) / s;
        std::printf("  %-17s %8.1f MiB/s (%.2f s)", k.name, rate / (1 << 20), s);
        if (iperf > 0)
            std::printf("  ratio to iperf3: %.3f", rate / iperf);
        std::printf("\n");
        std::remove(path.c_str());
    }
    vqnettest::StopNetForHttp();
    return 0;
}
