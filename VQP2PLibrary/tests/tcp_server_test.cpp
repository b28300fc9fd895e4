// The first generation's TCP server on loopback: statuses, listening on the first address
// found, accepted clients with rising keys, the stop that takes every client with it,
// transient accept failures under a lowered descriptor limit, pruning of ended clients.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <thread>

#include "p2p_library_fixture.h"
#include "p2p_test_util.h"
#include "recording_tcp_client.h"
#include "v0/common/io_service_pool.h"
#include "v0/common/net_log.h"
#include "v0/net/tcp_server.h"

namespace {

using namespace std::chrono_literals;
using p2ptest::RecordingTcpClient;
using Statuses = std::vector<int>;

// A server that records what its base class calls. The overrides write the records and the test
// thread reads copies of them, both under m_. The made clients are held weakly, so recording does
// not keep them alive and a test can see when one has gone.
class RecordingServer : public vq_p2p::tcp_server {
public:
    bool give_no_client = false;

    void set_tick(std::chrono::milliseconds tick) { tick_ = tick; }
    std::vector<int> statuses() const
    {
        std::lock_guard<std::mutex> lock(m_);
        return statuses_;
    }
    int count(int status) const
    {
        const auto s = statuses();
        return static_cast<int>(std::count(s.begin(), s.end(), status));
    }
    std::vector<std::weak_ptr<RecordingTcpClient>> made() const
    {
        std::lock_guard<std::mutex> lock(m_);
        return made_;
    }
    // Keys in clients_, read on the io thread.
    std::vector<std::uint32_t> keys()
    {
        std::vector<std::uint32_t> k;
        // The table is in use on the io thread, so it is read there. The call waits until the
        // lambda has run, which is why capturing the local vector by reference works.
        io_service_.sync_post([&] {
            for (const auto& e : clients_)
                k.push_back(e.first);
        });
        // Sorted so that tests can compare neighbouring keys whatever order the table is walked
        // in.
        std::sort(k.begin(), k.end());
        return k;
    }
    int clears() const
    {
        std::lock_guard<std::mutex> lock(m_);
        return clears_;
    }

protected:
    // The server asks for a client ahead of each accept, so one more is made than has connected. A
    // null answer makes it give up with status 24, as StartFailuresGiveTheirStatuses shows.
    std::shared_ptr<vq_p2p::tcp_client> create_client() override
    {
        if (give_no_client)
            return nullptr;
        auto c = std::make_shared<RecordingTcpClient>(vq_p2p::io_service_pool::instance().get_io_service());
        c->set_tick(200ms);
        c->set_heart_beat_on(true);
        std::lock_guard<std::mutex> lock(m_);
        made_.push_back(c);
        return c;
    }
    int handle_connect_status(vq_p2p::connect_status status) override
    {
        std::lock_guard<std::mutex> lock(m_);
        statuses_.push_back(status);
        return 1;  // the server ignores the answer
    }
    void sub_clear_all() override
    {
        std::lock_guard<std::mutex> lock(m_);
        ++clears_;
    }

private:
    mutable std::mutex m_;
    std::vector<int> statuses_;
    std::vector<std::weak_ptr<RecordingTcpClient>> made_;
    int clears_ = 0;
};

// Makes a blocking connection in the endpoint's own address family. The caller owns the descriptor
// and has to close it; -1 means that the connect failed.
int Connect(const boost::asio::ip::tcp::endpoint& ep)
{
    const int fd = ::socket(ep.address().is_v4() ? AF_INET : AF_INET6, SOCK_STREAM, 0);
    if (::connect(fd, ep.data(), ep.size()) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int ConnectedClients(const RecordingServer& server)
{
    int n = 0;
    // Counts clients whose whole history is the single status 6. The one waiting for an accept has
    // no status yet, and an ended one has more, so neither is counted.
    for (const auto& w : server.made())
        if (auto c = w.lock())
            n += c->statuses() == Statuses{6} ? 1 : 0;
    return n;
}

std::string ServerV0Log(const std::string& path)
{
    if (auto l = vq_p2p::net_log::instance().logger())
        l->flush();
    return p2ptest::ReadFile(path);
}

} // namespace

class P2PTcpServer : public P2PLibraryFixture {};

TEST_F(P2PTcpServer, StartFailuresGiveTheirStatuses)
{
    // This server holds a port chosen by the system and keeps running through the rows, so the
    // "port in use" row finds it taken.
    auto first = std::make_shared<RecordingServer>();
    first->set_ip_and_port("127.0.0.1", 0);
    first->start();
    ASSERT_TRUE(p2ptest::WaitFor([&] { return first->count(5) == 1; }, 5s));
    const int busy = first->listen_endpoint().port();
    struct Row {
        const char* what;
        std::string host;
        int port;
        Statuses expected;
    };
    const Row rows[] = {
        {"port in use", "127.0.0.1", busy, {2, 11, 8}},
        {"port -1", "127.0.0.1", -1, {2, 9, 8}},
        {"port 70000", "127.0.0.1", 70000, {2, 9, 8}},
        {"name under .invalid", "no-such-host.invalid", 0, {2, 9, 8}},
    };
    for (const Row& row : rows) {
        auto s = std::make_shared<RecordingServer>();
        s->set_ip_and_port(row.host, row.port);
        s->start();
        ASSERT_TRUE(p2ptest::WaitFor([&] { return s->count(8) == 1; }, 10s)) << row.what;
        EXPECT_EQ(s->statuses(), row.expected) << row.what;
    }
    auto none = std::make_shared<RecordingServer>();
    none->give_no_client = true;
    none->set_ip_and_port("127.0.0.1", 0);
    none->start();
    ASSERT_TRUE(p2ptest::WaitFor([&] { return none->count(8) == 1; }, 5s));
    // Listening (5) comes before the missing client (24), so the first client is asked for only
    // once the server listens.
    EXPECT_EQ(none->statuses(), (Statuses{2, 5, 24, 8}));
    first->stop_sync();
}

TEST_F(P2PTcpServer, ListensOnTheFirstAddressAndTheDeadlineNeverFires)
{
    for (const char* host : {"127.0.0.1", "localhost"}) {
        // The deadline of five ticks is armed at the start and also bounds the resolve and
        // the listen; a short tick shows quickly that listening disarms it. A loaded machine
        // may take longer than that to resolve and listen: the deadline then ends the start
        // (its status, then closed), which says nothing of the disarming, and the start is
        // made again, with a longer tick, by a fresh server.
        std::shared_ptr<RecordingServer> s;
        std::chrono::milliseconds tick{};
        for (const auto try_tick : {50ms, 400ms, 2000ms}) {
            tick = try_tick;
            s = std::make_shared<RecordingServer>();
            s->set_tick(tick);
            s->set_ip_and_port(host, 0);
            s->start();
            // The limit grows with the tick: at 2000 ms it is 5 * 2 s + 10 s = 20 s, which leaves
            // the server's own deadline room to fire first.
            ASSERT_TRUE(p2ptest::WaitFor([&] { return s->count(5) == 1 || s->count(8) == 1; }, 5 * tick + 10s))
                << host;
            if (s->count(5) == 1)
                break;
            // Another try is accepted only after an early end by the deadline; a different failure
            // is reported here.
            EXPECT_EQ(s->statuses(), (Statuses{2, 20, 8})) << host << ", tick " << tick.count() << " ms";
        }
        ASSERT_EQ(s->count(5), 1) << host;
        std::this_thread::sleep_for(10 * tick);  // twice the deadline, were it still armed
        EXPECT_EQ(s->statuses(), (Statuses{2, 5})) << host;
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* found = nullptr;
        // Asks the system for the same host in the same way to learn which address comes first;
        // that is the one the server must have taken.
        ASSERT_EQ(::getaddrinfo(host, "0", &hints, &found), 0);
        char text[64] = {};
        // The address bytes lie at different places in the two socket address types, so the
        // pointer depends on the family.
        const void* where = found->ai_family == AF_INET
                                ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr)
                                : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(found->ai_addr)->sin6_addr);
        ::inet_ntop(found->ai_family, where, text, sizeof(text));
        // Every further address (e.g. ::1 for a localhost with two entries) stays closed.
        for (addrinfo* other = found->ai_next; other; other = other->ai_next) {
            boost::asio::ip::tcp::endpoint ep;
            // Copies the raw socket address into the endpoint. Its port is 0 from the lookup, so
            // the server's real port is set afterwards.
            std::memcpy(ep.data(), other->ai_addr, other->ai_addrlen);
            ep.port(s->listen_endpoint().port());
            // A lookup may list one address more than once; a repeat of the listening address
            // would rightly accept the connection.
            if (ep.address() != s->listen_endpoint().address()) {
                EXPECT_EQ(Connect(ep), -1) << ep;
            }
        }
        ::freeaddrinfo(found);
        EXPECT_EQ(s->listen_endpoint().address().to_string(), text) << host;
        s->stop_sync();
        EXPECT_EQ(s->statuses(), (Statuses{2, 5, 8}));
    }
}

TEST_F(P2PTcpServer, AcceptsIntoFreshClientsAndItsStopTakesThemAll)
{
    auto s = std::make_shared<RecordingServer>();
    s->set_ip_and_port("127.0.0.1", 0);
    s->start();
    ASSERT_TRUE(p2ptest::WaitFor([&] { return s->count(5) == 1; }, 5s));
    const int a = Connect(s->listen_endpoint());
    ASSERT_GE(a, 0);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return ConnectedClients(*s) == 1; }, 5s));
    const int b = Connect(s->listen_endpoint());
    ASSERT_GE(b, 0);
    // Two connections make three clients, the third being the one prepared for the next accept.
    // Waiting for it keeps the key check below from running too early.
    ASSERT_TRUE(p2ptest::WaitFor([&] { return ConnectedClients(*s) == 2 && s->made().size() == 3; }, 5s));
    const auto keys = s->keys();
    ASSERT_EQ(keys.size(), 3u);
    EXPECT_EQ(keys[1], keys[0] + 1);
    EXPECT_EQ(keys[2], keys[1] + 1);
    // Passive clients: neither resolve nor connect, no heartbeats.
    std::vector<std::shared_ptr<RecordingTcpClient>> clients;
    // These strong pointers keep the clients alive through the stop, so that their records can
    // still be read after the server has dropped them.
    for (const auto& w : s->made())
        clients.push_back(w.lock());
    ASSERT_TRUE(clients[0] && clients[1] && clients[2]);
    EXPECT_EQ(clients[0]->statuses(), (Statuses{6}));
    // The third client has no connection yet, so nothing has been reported to it.
    EXPECT_EQ(clients[2]->statuses(), (Statuses{}));
    ASSERT_EQ(::send(a, "ping", 4, MSG_NOSIGNAL), 4);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return clients[0]->received() == "ping"; }, 5s));

    s->stop_sync();
    // The stop of every client was posted before the server's stop finished.
    for (const auto& c : clients) {
        EXPECT_TRUE(c->force_closed());
        EXPECT_TRUE(p2ptest::WaitFor([&] { return c->closed_count() == 1; }, 5s));
    }
    EXPECT_EQ(s->statuses(), (Statuses{2, 5, 8}));
    EXPECT_EQ(s->clears(), 1);
    EXPECT_TRUE(s->keys().empty());
    ::close(a);
    ::close(b);
    // A server runs once.
    s->start();
    // A refused start reports no status, so there is nothing to wait for; the pause gives a
    // wrongly accepted start time to show.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(s->statuses(), (Statuses{2, 5, 8}));
    EXPECT_NE(ServerV0Log(v0_log_path()).find("<start> refused: a tcp server runs once"), std::string::npos);
}

TEST_F(P2PTcpServer, EndedClientsLeaveTheTableAtTheNextAccept)
{
    auto s = std::make_shared<RecordingServer>();
    s->set_ip_and_port("127.0.0.1", 0);
    s->start();
    ASSERT_TRUE(p2ptest::WaitFor([&] { return s->count(5) == 1; }, 5s));
    const int a = Connect(s->listen_endpoint());
    ASSERT_TRUE(p2ptest::WaitFor([&] { return ConnectedClients(*s) == 1; }, 5s));
    ::close(a);  // the client ends on its own (net_recv_err)
    // The client object is gone at this point, but its key stays in the table until the next
    // accept, as the count of 2 below shows.
    ASSERT_TRUE(p2ptest::WaitFor([&] { return s->made()[0].expired(); }, 5s));
    EXPECT_EQ(s->keys().size(), 2u);  // the ended one and the one waiting
    const int b = Connect(s->listen_endpoint());
    // The second connection takes the waiting client and has a third one made. Of the three, the
    // ended one is removed, which leaves 2 keys again.
    ASSERT_TRUE(p2ptest::WaitFor([&] { return s->made().size() == 3; }, 5s));
    EXPECT_EQ(s->keys().size(), 2u);  // the live one and the new one waiting
    ::close(b);
    s->stop_sync();
}

TEST_F(P2PTcpServer, AnAcceptShortOfDescriptorsIsTriedAgain)
{
    auto s = std::make_shared<RecordingServer>();
    s->set_ip_and_port("127.0.0.1", 0);
    s->start();
    ASSERT_TRUE(p2ptest::WaitFor([&] { return s->count(5) == 1; }, 5s));
    const auto ep = s->listen_endpoint();
    // The socket is made before the limit is lowered, because afterwards this process can open no
    // more descriptors.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
    // Every descriptor number below the new limit in use: the accept finds none.
    int highest = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d))
            highest = std::max(highest, std::atoi(e->d_name));
        ::closedir(d);
    }
    rlimit low = old;
    // The limit is one above the highest number allowed: with 20 as the highest in use it becomes
    // 21, and numbers 0 to 20 remain usable. Only the soft limit changes, so it can be raised
    // again without privileges.
    low.rlim_cur = static_cast<rlim_t>(highest + 1);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    // Fills the gaps below the limit until open fails; the bound of 4096 only keeps the loop
    // finite.
    for (int i = 0; i < 4096; ++i) {
        const int f = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (f < 0)
            break;
        fillers.push_back(f);
    }
    // The kernel completes the connection into the listen queue, so this succeeds although the
    // server has no descriptor to accept it with.
    const bool connected = ::connect(fd, ep.data(), ep.size()) == 0;
    std::this_thread::sleep_for(350ms);
    // The descriptors and the limit are given back before the next assertion, since a failed
    // ASSERT leaves the test at once and would hand the shortage on to later tests.
    for (int f : fillers)
        ::close(f);
    ::setrlimit(RLIMIT_NOFILE, &old);
    ASSERT_TRUE(connected);
    ASSERT_TRUE(p2ptest::WaitFor([&] { return ConnectedClients(*s) == 1; }, 5s));
    // The failed accepts left no status behind: the server went on listening and took the same
    // connection once descriptors were free.
    EXPECT_EQ(s->statuses(), (Statuses{2, 5}));
    // Shows that an accept really did fail; without this line the test would also pass if the
    // shortage had never been reached.
    EXPECT_NE(ServerV0Log(v0_log_path()).find("accept failed for now"), std::string::npos);
    ::close(fd);
    s->stop_sync();
}
