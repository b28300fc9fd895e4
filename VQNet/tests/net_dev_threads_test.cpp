// Eight threads make requests on one connection while it is reset twice and logged out:
// every call returns, the requests after the logout are refused, and the sanitizer builds
// (VQ_SANITIZE=thread, address) find nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "VQNet.h"
#include "media_conn_fixture.h"
#include "net_http_fixture.h"
#include "simrec_process.h"
#include "vq_common/DevConnection.h"

namespace {

using namespace std::chrono_literals;

// Counts the logins a connection reports. The library's callback writes count while the test
// thread waits on it, so both go through mutex.
struct Logins {
    std::mutex mutex;
    std::condition_variable cv;
    int count = 0;
    static void OnMessage(unsigned code, void*, void* user)
    {
        // user is the user_data given at VQNetConnectionStartV1, so the Logins object has to
        // outlive the connection.
        auto* l = static_cast<Logins*>(user);
        std::lock_guard<std::mutex> lock(l->mutex);
        if (code == 101)
            ++l->count;
        // Wakes the waiter for other codes too; that costs nothing, since Wait rechecks count
        // before it returns.
        l->cv.notify_all();
    }
    // n is the total since the connection started, not a number of new logins: the test asks for
    // 1, then 2 and 3 after the resets. A login that arrives before the call therefore still
    // counts. Returns false after 20 s.
    bool Wait(int n)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, 20s, [&] { return count >= n; });
    }
};

TEST(NetDevThreads, RequestsWhileResetAndStopped)
{
    vqtest::TempDir dir;
    ASSERT_TRUE(vqnettest::StartNetForHttp(dir));
    vqnettest::SimRec rec;
    ASSERT_TRUE(rec.Start(vqnettest::MediaRecorderConfig("127.0.0.1", 4)));
    Logins logins;
    VQNetConnectionParamV1 r{};
    r.address = "127.0.0.1";
    r.port = rec.port();
    r.user = vqnettest::kMediaUser;
    r.password = vqnettest::kMediaPassword;
    r.user_data = &logins;
    r.auto_reconnect = 1;
    r.message_callback_ex = &Logins::OnMessage;
    r.protocol_choice = 1;
    r.has_real_protocol = 1;
    void* conn = VQNetConnectionStartV1(&r);
    ASSERT_NE(conn, nullptr);
    ASSERT_TRUE(logins.Wait(1));

    std::atomic<bool> run{true};
    std::atomic<int> done{0}, succeeded{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // conn is captured by reference, so the threads read the test's own variable, while t is
        // copied because the loop goes on changing it.
        threads.emplace_back([&, t] {
            const std::uint8_t raw[4] = {1, 2, 3, static_cast<std::uint8_t>(t)};
            std::uint8_t out[64];
            VQNetHttpDevInfo info;
            while (run) {
                VQNetSetParamParamEx p{};
                p.main_code = 600 + t;
                p.data = raw;
                p.length = sizeof raw;
                if (VQNetSetParamEx(conn, &p) == 1)
                    ++succeeded;
                VQNetGetDevInfo(conn, out, sizeof out);
                std::memset(&info, 0, sizeof info);
                VQNetGetHttpDevInfo(conn, &info, sizeof info);
                VQNetAsyncQueryRecordStop(conn, 12345);
                ++done;
            }
        });
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(VQNetResetConnection(conn), 1);
    ASSERT_TRUE(logins.Wait(2));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(VQNetResetConnection(conn), 1);
    ASSERT_TRUE(logins.Wait(3));
    std::this_thread::sleep_for(200ms);
    // Logged out under the threads: their requests are refused from now on.
    EXPECT_TRUE(static_cast<vqnet::DevConnection*>(conn)->Stop(false));
    std::this_thread::sleep_for(100ms);
    VQNetSetParamParamEx p{};
    p.main_code = 700;
    // Asked from the test thread while the eight workers are still making their own requests.
    EXPECT_EQ(VQNetSetParamEx(conn, &p), 0);
    run = false;
    // The join has to come before VQNetConnectionStop, which sets to null the same conn variable
    // that the threads read.
    for (std::thread& t : threads)
        t.join();
    // More than 8 rounds among eight threads means that at least one thread got through its calls
    // more than once.
    EXPECT_GT(done.load(), 8);
    EXPECT_GT(succeeded.load(), 0);
    VQNetConnectionStop(&conn);
    EXPECT_EQ(conn, nullptr);
    rec.Stop();
    vqnettest::StopNetForHttp();
}

} // namespace
