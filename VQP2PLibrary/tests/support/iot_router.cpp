/*
 * Runs the router simulator as a child process, learns its ports from its first output line and
 * then steers it over one TCP control connection. A command is one line of JSON answered by one
 * line of JSON. The typed calls build the object and pass it to Command, while Events and Frames
 * narrow down what Records fetches. Answers are matched to requests by order alone and nothing
 * here locks, so an object serves one thread at a time.
 */
#include "support/iot_router.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace p2ptest {

namespace {

constexpr int kStartLimitMs = 10000;
constexpr int kAnswerLimitMs = 10000;

// Gives a connected descriptor that the caller must close, or -1 on any failure. The address must
// be a numeric IPv4 one, because inet_pton resolves no names.
int ConnectTo(const std::string& address, int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// Failures are not thrown or reported from here: an early return leaves the ports at 0 and the
// descriptor at -1, which makes ok() false.
IotRouter::IotRouter(const std::string& cert, const std::string& key, const std::vector<std::string>& prefix,
                     const std::string& bind, int lookup_port, const std::vector<std::string>& addresses,
                     int lifetime_s)
{
    std::string list;
    // Joins the addresses with commas and no trailing one: "a" and "b" give "a,b", and an empty
    // list gives "".
    for (const std::string& a : addresses)
        list += (list.empty() ? "" : ",") + a;
    // The prefix comes first because it is the program that starts the interpreter, as in `ip
    // netns exec B /usr/bin/python3 ...`.
    std::vector<std::string> argv = prefix;
    const std::vector<std::string> own = {"/usr/bin/python3", std::string(VQ_P2P_PEERS_DIR) + "/iot_router.py",
                                          "--cert", cert, "--key", key, "--bind", bind, "--lookup-port",
                                          std::to_string(lookup_port), "--addresses", list, "--lifetime", std::to_string(lifetime_s)};
    argv.insert(argv.end(), own.begin(), own.end());
    process_ = std::make_unique<vq_p2p_test::child_process>(argv);
    // The first output line carries the ports as a JSON object, so nothing can connect before it
    // has been read. The wait for it is bounded by kStartLimitMs.
    std::string line;
    if (!process_->started() || !process_->read_line(line, kStartLimitMs))
        return;
    Json::Value ports;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(line.data(), line.data() + line.size(), &ports, &errors) || !ports.isObject())
        return;
    lookup_port_ = ports["lookup"].asInt();
    // This connection is made by the test process itself, not through `prefix`, so the first
    // listed address (or `bind` when none is listed) must be reachable from here.
    control_fd_ = ConnectTo(addresses.empty() ? bind : addresses.front(), ports["control"].asInt());
    router_port_ = ports["router"].asInt();
}

IotRouter::~IotRouter()
{
    if (control_fd_ >= 0)
        ::close(control_fd_);
    process_.reset();
}

Json::Value IotRouter::Command(const Json::Value& request)
{
    if (control_fd_ < 0)
        return Json::Value();
    Json::StreamWriterBuilder writer;
    // Without indentation the object is written on a single line, and line breaks inside strings
    // are escaped. The added "\n" is therefore the only one and marks the end of the request.
    writer["indentation"] = "";
    const std::string text = Json::writeString(writer, request) + "\n";
    std::size_t sent = 0;
    while (sent < text.size()) {
        // A send may take only part of the text, so the loop goes on from `sent`. MSG_NOSIGNAL
        // turns a connection closed by the simulator into an error return instead of a SIGPIPE
        // that would end the test program.
        const ssize_t n = ::send(control_fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Json::Value();
        sent += static_cast<std::size_t>(n);
    }
    // One deadline covers the whole answer, so an answer that arrives in small pieces cannot
    // stretch the wait beyond kAnswerLimitMs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerLimitMs);
    while (pending_.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return Json::Value();
        pollfd p{control_fd_, POLLIN, 0};
        // A timeout or an interrupted poll goes back to the top of the loop, where the time left
        // decides whether to give up.
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char chunk[65536];
        const ssize_t n = ::recv(control_fd_, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Json::Value();
        pending_.append(chunk, static_cast<std::size_t>(n));
    }
    // Takes the text up to the first line break and keeps the rest for the next command: from
    // "{}\n{" the answer is "{}" and "{" stays in pending_.
    const auto nl = pending_.find('\n');
    const std::string answer_text = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    Json::Value answer;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (!reader->parse(answer_text.data(), answer_text.data() + answer_text.size(), &answer, &errors))
        return Json::Value();
    return answer;
}

bool IotRouter::Device(const std::string& did, int online, const std::string& router)
{
    Json::Value r;
    r["cmd"] = "device";
    r["did"] = did;
    r["online"] = online;
    r["router"] = router;
    // A null answer has no "ok", which reads as false, so a broken control channel and a refused
    // command give the same result. The other typed commands rely on this too.
    return Command(r)["ok"].asBool();
}

bool IotRouter::Script(const std::string& path, const Json::Value& replies, bool per_call)
{
    Json::Value r;
    r["cmd"] = "script";
    r["path"] = path;
    r["replies"] = replies;
    if (per_call)
        r["per_call"] = true;
    return Command(r)["ok"].asBool();
}

bool IotRouter::Mode(const std::string& name, const Json::Value& value)
{
    Json::Value r;
    r["cmd"] = "mode";
    // Gives {"set": {name: value}}, so one command changes one mode.
    r["set"][name] = value;
    return Command(r)["ok"].asBool();
}

bool IotRouter::Release(const std::string& hold)
{
    Json::Value r;
    r["cmd"] = "release";
    r["hold"] = hold;
    return Command(r)["ok"].asBool();
}

bool IotRouter::DeviceSim(const std::string& did, const std::string& control)
{
    Json::Value r;
    r["cmd"] = "device_sim";
    r["did"] = did;
    r["control"] = control;
    return Command(r)["ok"].asBool();
}

bool IotRouter::Fault(const std::string& kind)
{
    Json::Value r;
    r["cmd"] = "fault";
    r["kind"] = kind;
    return Command(r)["ok"].asBool();
}

bool IotRouter::Push(const std::vector<std::pair<std::string, std::string>>& frames)
{
    Json::Value r;
    r["cmd"] = "push";
    // Made an array up front, so that an empty `frames` is sent as [] and the key is present.
    r["frames"] = Json::Value(Json::arrayValue);
    for (const auto& [head, body] : frames) {
        Json::Value f;
        f["head"] = head;
        f["body"] = body;
        r["frames"].append(f);
    }
    return Command(r)["ok"].asBool();
}

std::vector<Json::Value> IotRouter::Records()
{
    Json::Value r;
    r["cmd"] = "records";
    // Indexing a const value adds nothing and gives null for a missing key, so after a failed
    // command the loop runs zero times and the result is empty.
    const Json::Value answer = Command(r);
    std::vector<Json::Value> out;
    for (const Json::Value& e : answer["records"])
        out.push_back(e);
    return out;
}

std::vector<Json::Value> IotRouter::Events(const std::string& kind)
{
    std::vector<Json::Value> out;
    for (const Json::Value& e : Records())
        if (e["event"].asString() == kind)
            out.push_back(e);
    return out;
}

std::vector<Json::Value> IotRouter::Frames(const std::string& path)
{
    std::vector<Json::Value> out;
    // Fetches the whole record again and filters it twice, first by event kind and then by the
    // "msg" of the head; the order of arrival is kept.
    for (const Json::Value& e : Events("frame"))
        if (e["head"]["msg"].asString() == path)
            out.push_back(e);
    return out;
}

} // namespace p2ptest
