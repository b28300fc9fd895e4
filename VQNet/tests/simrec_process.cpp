/*
 * Runs the Python package simrec as a child process and talks to it in lines over its standard
 * input and output. The start methods choose a mode, Launch writes the settings into a fresh
 * temporary folder, Spawn starts the child and Spawned reads the line with its ports. After that,
 * Control and Ask write one JSON line and read one back, while the wire log is read from the file
 * the child was told to write. SimRecTool uses the same Spawn and Reap for a single request
 * without a SimRec object.
 */
#include "simrec_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "net_peer_process.h"

extern char** environ;

namespace vqnettest {

namespace {

const char kPython[] = "/usr/bin/python3";

std::string TestsDir()
{
    return std::string(VQ_SOURCE_DIR) + "/VQNet/tests";
}

// Gives an empty string on failure. mkdtemp replaces the XXXXXX in place, hence the writable copy
// with its own terminating null.
std::string MakeTempDir()
{
    const char* root = std::getenv("TMPDIR");
    std::string tmpl = std::string(root && *root ? root : "/tmp") + "/simrec.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    return mkdtemp(buf.data()) ? std::string(buf.data()) : std::string();
}

// The environment of the child: ours plus the package path, no byte-code files and, when
// given, the folder its ready-to-use media go to.
std::vector<std::string> ChildEnv(const std::string& media_dir)
{
    std::vector<std::string> env;
    // Inherited values of these two variables are dropped, so the child sees one PYTHONPATH, and a
    // media folder only if the caller gave one.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "PYTHONPATH=", 11) != 0 && std::strncmp(*e, "SIMREC_MEDIA_DIR=", 17) != 0)
            env.emplace_back(*e);
    env.push_back("PYTHONPATH=" + TestsDir());
    env.push_back("PYTHONDONTWRITEBYTECODE=1");
    if (!media_dir.empty())
        env.push_back("SIMREC_MEDIA_DIR=" + media_dir);
    return env;
}

// Starts `python3 -B -m simrec <args>` with pipes on its standard input and output.
pid_t Spawn(const std::vector<std::string>& args, int* in_fd, int* out_fd, const std::string& media_dir = {})
{
    int in_pipe[2], out_pipe[2];
    // Close-on-exec keeps these descriptors out of other children as well; a stray copy of the
    // write end would keep the recorder's input open after Stop closes ours.
    if (pipe2(in_pipe, O_CLOEXEC) != 0)
        return -1;
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        close(in_pipe[0]);
        close(in_pipe[1]);
        return -1;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    std::vector<std::string> argv_s = {kPython, "-B", "-m", "simrec"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = ChildEnv(media_dir);
    std::vector<char*> envp;
    for (auto& e : env_s)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, kPython, &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // Without closing our copy of the child's output end, reading would never report end of file
    // once the child is gone.
    close(in_pipe[0]);
    close(out_pipe[1]);
    if (rc != 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        return -1;
    }
    *in_fd = in_pipe[1];
    *out_fd = out_pipe[0];
    return pid;
}

// Waits for the child for up to `ms`, then kills it by its id.
void Reap(pid_t pid, int ms)
{
    // With 5000 ms this makes 250 tries of 20 ms.
    for (int waited = 0; waited < ms; waited += 20) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    // The killed child still has to be collected, or it would stay as a zombie.
    waitpid(pid, nullptr, 0);
}

// A pipe may take only part of the text, so writing goes on from `done`; an interrupted write is
// repeated, and any other failure gives false.
bool WriteAllFd(int fd, const std::string& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

std::string Compact(const Json::Value& v)
{
    Json::StreamWriterBuilder b;
    // Empty indentation keeps the value on one line, which the control channel needs because a
    // newline ends each command.
    b["indentation"] = "";
    return Json::writeString(b, v);
}

bool ParseJson(const std::string& text, Json::Value& out)
{
    Json::CharReaderBuilder b;
    std::string errs;
    std::istringstream in(text);
    return Json::parseFromStream(b, in, &out, &errs);
}

} // namespace

SimRec::~SimRec()
{
    // The child goes first, since it may still be writing its log into the folder removed next.
    Stop();
    if (!m_dir.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
}

bool SimRec::Start(Json::Value config)
{
    return Launch(std::move(config), "serve", true);
}

bool SimRec::StartHttp(Json::Value config)
{
    return Launch(std::move(config), "http", false);
}

bool SimRec::StartLan(Json::Value config)
{
    return Launch(std::move(config), "lan", false);
}

bool SimRec::StartMptg(Json::Value config)
{
    return Launch(std::move(config), "mptg", false);
}

bool SimRec::Launch(Json::Value config, const char* mode, bool datagrams)
{
    Stop();
    m_dir = MakeTempDir();
    if (m_dir.empty())
        return false;
    m_address = config.get("address", "127.0.0.1").asString();
    // Replaces any wire_log of the caller, because WireLog and WireLogFrom read exactly this path.
    config["wire_log"] = m_dir + "/wire.jsonl";
    const std::string path = m_dir + "/config.json";
    {
        // The inner block closes the stream, so the settings are fully on disk before the child
        // starts.
        std::ofstream out(path);
        out << Compact(config);
    }
    m_pid = Spawn({mode, path}, &m_in, &m_out);
    return Spawned(datagrams);
}

bool SimRec::StartWithoutSettings(const char* mode)
{
    Stop();
    m_dir = MakeTempDir();
    if (m_dir.empty())
        return false;
    m_address = "127.0.0.1";
    m_pid = Spawn({mode}, &m_in, &m_out, m_dir + "/media");
    // The first start makes its media with ffmpeg before it listens.
    return Spawned(std::string(mode) == "serve");
}

bool SimRec::Spawned(bool datagrams)
{
    if (m_pid < 0)
        return false;
    std::string line;
    if (!ReadLine(line, static_cast<int>(std::chrono::milliseconds(vqnettest::kPeerStartLimit).count())) || line.rfind("PORT ", 0) != 0) {
        Stop();
        return false;
    }
    m_port = std::atoi(line.c_str() + 5);
    // In "PORT 4000 UDP 4001" the mark is found at 9 and the second number starts at 14. Without
    // the mark the datagram port is 0, which fails the start only if datagrams were asked for.
    const std::size_t udp = line.find(" UDP ");
    m_udp_port = udp == std::string::npos ? 0 : std::atoi(line.c_str() + udp + 5);
    return m_port > 0 && (!datagrams || m_udp_port > 0);
}

// Bytes after the newline stay in m_pending for the next call, as one read may bring more than one
// line. The time limit covers the whole line, not each read.
bool SimRec::ReadLine(std::string& line, int timeout_ms)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        const std::size_t nl = m_pending.find('\n');
        if (nl != std::string::npos) {
            line = m_pending.substr(0, nl);
            m_pending.erase(0, nl + 1);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{m_out, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, and the deadline check above ends the
        // loop.
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        char buf[512];
        const ssize_t n = read(m_out, buf, sizeof buf);
        if (n <= 0)
            return false;
        m_pending.append(buf, static_cast<std::size_t>(n));
    }
}

// True only if the answer is an object whose "ok" is true. Answers carry no mark of their command
// here; they are matched by order alone, one line per command.
bool SimRec::Control(const Json::Value& command)
{
    if (m_in < 0 || !WriteAllFd(m_in, Compact(command) + "\n"))
        return false;
    std::string line;
    Json::Value answer;
    return ReadLine(line, 5000) && ParseJson(line, answer) && answer.get("ok", false).asBool();
}

// Unlike Control, this hands back the answer whatever its "ok" says, and waits 15 s instead of 5.
Json::Value SimRec::Ask(const Json::Value& command)
{
    if (m_in < 0 || !WriteAllFd(m_in, Compact(command) + "\n"))
        return Json::Value();
    std::string line;
    Json::Value answer;
    if (!ReadLine(line, 15000) || !ParseJson(line, answer))
        return Json::Value();
    return answer;
}

// Closing the input asks the child to end, so it comes before the wait. The folder and its path
// are kept, which lets a test read the wire log after stopping; leftover output is dropped so that
// a later start doesn't take it for its port line.
void SimRec::Stop()
{
    if (m_in >= 0)
        close(m_in);
    m_in = -1;
    if (m_pid > 0)
        Reap(m_pid, 5000);
    m_pid = -1;
    if (m_out >= 0)
        close(m_out);
    m_out = -1;
    m_pending.clear();
}

// Lines that don't parse, such as one still half written, are left out.
std::vector<Json::Value> SimRec::WireLog() const
{
    std::vector<Json::Value> entries;
    std::ifstream in(m_dir + "/wire.jsonl");
    std::string line;
    while (std::getline(in, line)) {
        Json::Value v;
        if (ParseJson(line, v))
            entries.push_back(v);
    }
    return entries;
}

std::vector<Json::Value> SimRec::WireLogFrom(long long& offset) const
{
    std::vector<Json::Value> entries;
    std::ifstream in(m_dir + "/wire.jsonl");
    in.seekg(offset);
    std::string line;
    // A last line without its end is still being written: it is read on the next call.
    while (std::getline(in, line) && !in.eof()) {
        // The extra 1 is the newline that getline removed: a line of 41 characters moves the
        // offset from 0 to 42. A whole line that doesn't parse is passed over too, so it is not
        // read again.
        offset += static_cast<long long>(line.size()) + 1;
        Json::Value v;
        if (ParseJson(line, v))
            entries.push_back(v);
    }
    return entries;
}

Json::Value SimRecTool(const Json::Value& request)
{
    int in = -1, out = -1;
    const pid_t pid = Spawn({"tool"}, &in, &out);
    if (pid < 0)
        return Json::Value();
    const bool sent = WriteAllFd(in, Compact(request));
    // The request is sent without a newline; closing the input marks its end.
    close(in);
    std::string text;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sent && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out, POLLIN, 0};
        // Short waits of 200 ms let the loop look at the 20 s deadline again while the tool is
        // silent.
        if (poll(&p, 1, 200) <= 0)
            continue;
        char buf[4096];
        const ssize_t n = read(out, buf, sizeof buf);
        if (n <= 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    close(out);
    Reap(pid, 5000);
    Json::Value answer;
    // No output, or output cut off by the deadline, fails to parse and so gives null.
    return ParseJson(text, answer) ? answer : Json::Value();
}

} // namespace vqnettest
