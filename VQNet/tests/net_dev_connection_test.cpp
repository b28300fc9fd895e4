// A device connection through the C interface against the simulated recorder: the login
// and its messages, the login mirror (device information, HTTP device record), reset and
// stop, the job registry, requests over the login connection and the exchanges on
// blocking sockets in every protection mode.
#include <gtest/gtest.h>

#include <json/json.h>
#include <openssl/sha.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "VQNet.h"
#include "dev_stream_fixture.h"
#include "media_conn_fixture.h"
#include "message_codes.h"
#include "net_http_fixture.h"
#include "net_test_util.h"
#include "simrec_process.h"
#include "vq_conn/DevConnection.h"
#include "vq_exchange/dev_exchange.h"
#include "vq_conn/session_conn.h"

namespace {

using namespace std::chrono_literals;

// The messages of one connection, in order.
class Messages {
public:
    // `user` is the pointer given as user_data in the connection request, so it must point to a
    // Messages object that lives until the connection is stopped.
    static void OnMessageEx(unsigned code, void*, void* user) { static_cast<Messages*>(user)->Add(code); }
    void Add(unsigned code)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_codes.push_back(code);
        m_cv.notify_all();
    }
    // `count` is the total since the object was created, not since this call: after one login,
    // waiting for the next one needs 2. Returns at once if the total is already reached and false
    // when the limit runs out.
    bool WaitCount(unsigned code, int count, std::chrono::milliseconds limit = 15s)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return CountLocked(code) >= count; });
    }
    // Returns a copy, so a test can search it with iterators while callbacks keep adding codes to
    // the original.
    std::vector<unsigned> Codes()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_codes;
    }

private:
    // The caller must hold m_mutex. The wait predicate does, because the condition variable
    // evaluates it with the lock taken.
    int CountLocked(unsigned code) const
    {
        int n = 0;
        for (unsigned c : m_codes)
            n += c == code ? 1 : 0;
        return n;
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<unsigned> m_codes;
};

using vqnettest::WaitUntil;

std::string Sha256Hex(const std::vector<std::uint8_t>& data)
{
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(data.data(), data.size(), d);
    return vqnettest::ToHex(d, sizeof d);
}

class NetDevConnection : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(vqnettest::StartNetForHttp(m_dir)); }
    // The connection is stopped before the recorder goes away and before m_messages, which its
    // callbacks write to, is destroyed. A test that has already stopped it leaves m_conn null
    // here.
    void TearDown() override
    {
        VQNetConnectionStop(&m_conn);
        m_rec.Stop();
        // Puts the exchange timing back to a default-constructed value, so a test that changes it
        // does not affect the next one.
        vqnet::exchange_timing() = vqnet::dev_exchange_timing();
        vqnettest::StopNetForHttp();
    }

    // `handlers` maps a main code, written as a string key, to how the recorder answers it, for
    // example {"217": {"ack": 50}}. When it is null the key is left out and the recorder's
    // configuration stays as the helper built it.
    void StartRecorder(int announced, const Json::Value& handlers = Json::Value())
    {
        Json::Value c = vqnettest::MediaRecorderConfig("127.0.0.1", announced);
        if (!handlers.isNull())
            c["handlers"] = handlers;
        ASSERT_TRUE(m_rec.Start(c));
    }

    // Call it after StartRecorder, since it reads the recorder's port. The result holds raw
    // pointers to the fixture's m_messages; tests change single fields of it before starting a
    // connection.
    VQNetConnectionParamV1 Request()
    {
        VQNetConnectionParamV1 r{};
        r.address = "127.0.0.1";
        r.port = m_rec.port();
        r.user = vqnettest::kMediaUser;
        r.password = vqnettest::kMediaPassword;
        r.user_data = &m_messages;
        r.auto_reconnect = 1;
        r.message_callback_ex = &Messages::OnMessageEx;
        r.protocol_choice = 1; // media
        r.has_real_protocol = 1;
        return r;
    }

    // Starting only returns a handle and the login goes on in the background, so the helper waits
    // for the first 101 before a test sends anything.
    void Login()
    {
        const VQNetConnectionParamV1 r = Request();
        m_conn = VQNetConnectionStartV1(&r);
        ASSERT_NE(m_conn, nullptr);
        ASSERT_TRUE(m_messages.WaitCount(101, 1)) << Codes();
    }

    // The opaque handle of the C interface is the DevConnection itself, which lets tests look at
    // state that the interface does not expose.
    vqnet::DevConnection* Conn() { return static_cast<vqnet::DevConnection*>(m_conn); }

    std::string Codes()
    {
        return vqnettest::CodesText(m_messages.Codes());
    }

    // The requests the recorder received with `main` (opened messages, in order).
    std::vector<Json::Value> Received(int main)
    {
        std::vector<Json::Value> out;
        // The isMember check matters because a missing member reads as 0 in JsonCpp, so entries
        // without a main code would otherwise match a search for 0.
        for (const Json::Value& e : m_rec.WireLog())
            if (e["dir"].asString() == "in" && e.isMember("main") && e["main"].asInt() == main)
                out.push_back(e);
        return out;
    }
    // Drops the first 16 bytes of the opened message and returns the rest. A message of 16 bytes
    // or fewer gives an empty body; one of 24 bytes gives 8.
    static std::vector<std::uint8_t> BodyOf(const Json::Value& entry)
    {
        const std::vector<std::uint8_t> opened = vqnettest::FromHex(entry["opened"].asString());
        return opened.size() > 16 ? std::vector<std::uint8_t>(opened.begin() + 16, opened.end())
                                  : std::vector<std::uint8_t>();
    }

    vqtest::TempDir m_dir;
    vqnettest::SimRec m_rec;
    Messages m_messages;
    void* m_conn = nullptr;
};

TEST_F(NetDevConnection, BinaryLoginMessagesAndMirror)
{
    StartRecorder(4);
    char before[8];
    std::memset(before, 0x33, sizeof before);
    Login();
    // The path message comes just before the login message.
    const std::vector<unsigned> codes = m_messages.Codes();
    const auto at = std::find(codes.begin(), codes.end(), 101u);
    // The first 101 must not be the first message at all, which also makes the step back to its
    // predecessor valid.
    ASSERT_NE(at, codes.begin());
    const unsigned path = *(at - 1);
    EXPECT_TRUE(path == 121 || path == 122 || path == 127 || path == 157) << Codes();
    EXPECT_TRUE(Conn()->is_media());
    EXPECT_EQ(Conn()->login_value(), 0x37373737u);

    // The stored login reply, byte for byte as the recorder sent it.
    std::vector<std::uint8_t> sent;
    // The login reply is recognised by direction, an ack of 0 and its size of 1232 bytes. If
    // several entries match, the last one is kept.
    for (const Json::Value& e : m_rec.WireLog())
        if (e["dir"].asString() == "out" && e["ack"].asInt() == 0 && e["size"].asUInt() == 1232)
            sent = BodyOf(e);
    ASSERT_EQ(sent.size(), 1232u);
    // The filler 0xEE shows where writing stopped: the reply fills bytes 0 to 1231, and byte 1232
    // must still hold the filler although the buffer has room for 2048.
    std::vector<std::uint8_t> reply(2048, 0xEE);
    EXPECT_EQ(VQNetGetDevInfo(m_conn, reply.data(), 2048), 1);
    EXPECT_TRUE(std::equal(sent.begin(), sent.end(), reply.begin()));
    EXPECT_EQ(reply[1232], 0xEE);
    // A shorter buffer gets as much as it holds.
    std::vector<std::uint8_t> shortBuf(100, 0xEE);
    EXPECT_EQ(VQNetGetDevInfoEx(m_conn, shortBuf.data(), 100), 1);
    EXPECT_TRUE(std::equal(shortBuf.begin(), shortBuf.end(), sent.begin()));

    VQNetHttpDevInfo info;
    std::memset(&info, 0, sizeof info);
    ASSERT_EQ(VQNetGetHttpDevInfo(m_conn, &info, sizeof info), 1);
    // strnlen bounds the read to the field, so the comparison does not depend on a terminating NUL
    // being there.
    EXPECT_EQ(std::string(info.device_address, strnlen(info.device_address, sizeof info.device_address)), "127.0.0.1");
    EXPECT_EQ(info.device_port, static_cast<unsigned>(m_rec.port()));
    EXPECT_EQ(std::string(info.protocol, strnlen(info.protocol, sizeof info.protocol)), "media");
}

TEST_F(NetDevConnection, DevInfoBeforeTheLoginLeavesTheBufferUntouched)
{
    StartRecorder(0);
    ASSERT_TRUE(m_rec.Control(Json::Value(Json::objectValue)));
    VQNetConnectionParamV1 r = Request();
    r.port = 1; // nobody listens: never logged in
    m_conn = VQNetConnectionStartV1(&r);
    // A handle is returned even though nothing can be reached: a failed connection attempt is not
    // a failed start.
    ASSERT_NE(m_conn, nullptr);
    std::vector<std::uint8_t> buf(64, 0x44);
    EXPECT_EQ(VQNetGetDevInfo(m_conn, buf.data(), 64), 0);
    // All 64 filler bytes must survive, so a result of 0 also means that nothing was written.
    EXPECT_EQ(std::count(buf.begin(), buf.end(), 0x44), 64);
    // Requests before the login: 0 at once, nothing sent.
    VQNetSimpleCmdParam cmd{};
    cmd.main_code = 500;
    // A block starts with its own length in bytes, here 4 for the length word alone. It is
    // therefore well formed, and the refusal comes from the missing login.
    std::uint32_t block = 4;
    cmd.block = &block;
    EXPECT_EQ(VQNetSimpleCmd(m_conn, &cmd), 0);
}

TEST_F(NetDevConnection, ResetSendsFourBeforeTheNewLoginAndRestoresAutoReconnect)
{
    StartRecorder(0);
    Login();
    // Auto-reconnect was switched on by Request(). Turning it off first makes it visible that the
    // reset switches it on again.
    EXPECT_EQ(VQNetSetAutoReconect(m_conn, 0), 1);
    EXPECT_FALSE(Conn()->auto_reconnect_flag());
    EXPECT_EQ(VQNetResetConnection(m_conn), 1);
    // The first login already counted one 101, so the second one marks the login made by the
    // reset.
    ASSERT_TRUE(m_messages.WaitCount(101, 2)) << Codes();
    const std::vector<unsigned> codes = m_messages.Codes();
    const auto four = std::find(codes.begin(), codes.end(), 4u);
    ASSERT_NE(four, codes.end());
    // Counting from the 4 onwards must find exactly one 101: the old login lies before the 4 and
    // the new one after it.
    EXPECT_EQ(std::count(four, codes.end(), 101u), 1) << Codes();
    EXPECT_TRUE(Conn()->auto_reconnect_flag());
    const std::string log = vqnettest::ReadFile(m_dir.file("net.log"));
    EXPECT_NE(log.find("call logout by reset"), std::string::npos);
    EXPECT_NE(log.find("call login by reset"), std::string::npos);
    // The log is written during two logins and must not contain the password.
    EXPECT_EQ(log.find(vqnettest::kMediaPassword), std::string::npos);
}

TEST_F(NetDevConnection, NoCallbackAfterTheStopAndJobsStopFirst)
{
    StartRecorder(0);
    Login();
    // A minimal job: a worker that runs until its stop step.
    struct Job {
        std::atomic<bool> run{true};
        std::atomic<int> stops{0};
        std::thread worker;
        // The entry is shared with the connection's registry, so the job can still call stop() on
        // it after the connection is gone.
        std::shared_ptr<vqnet::dev_job_entry> entry;
    };
    auto job = std::make_unique<Job>();
    // The worker uses a raw pointer to the job, so the job must stay alive until the thread is
    // joined. That happens in the stop step below.
    job->worker = std::thread([j = job.get()] {
        while (j->run)
            std::this_thread::sleep_for(1ms);
    });
    // Registers the stop step that the connection runs when it is stopped. The step joins the
    // worker, and joining the same thread twice is an error, so it must run once only, which the
    // `stops` counter checks.
    job->entry = Conn()->jobs.join([j = job.get()] {
        ++j->stops;
        j->run = false;
        j->worker.join();
    });
    EXPECT_EQ(Conn()->jobs.size(), 1u);

    VQNetConnectionStop(&m_conn);
    EXPECT_EQ(m_conn, nullptr);
    EXPECT_EQ(job->stops, 1);
    // The job's own stop afterwards only frees it.
    job->entry->stop();
    EXPECT_EQ(job->stops, 1);
    job.reset();

    // The count is taken after the stop and must not grow. The recorder is then told to push a
    // message, to provoke a callback if one were still possible. That nothing arrives can only be
    // shown by waiting a fixed time.
    const std::size_t count = m_messages.Codes().size();
    ASSERT_TRUE(m_rec.Control([] {
        Json::Value push;
        push["push"]["main"] = 32;
        return push;
    }()));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(m_messages.Codes().size(), count);
}

TEST_F(NetDevConnection, StartWithoutIdServerGivesNullAndNoMessage)
{
    StartRecorder(0);
    VQNetConnectionParamV1 r = Request();
    // This login type needs an ID server address, and the null one makes the start fail at once,
    // with no handle and no message through the callback.
    r.login_type = 1;
    r.id_server_address = nullptr;
    EXPECT_EQ(VQNetConnectionStartV1(&r), nullptr);
    VQNetConnectionParamEx ex{};
    ex.address = "DEVICE";
    ex.user = "u";
    ex.password = "p";
    ex.login_type = 11;
    ex.message_callback = nullptr;
    EXPECT_EQ(VQNetConnectionStartEx(&ex), nullptr);
    // Leaves time for a late callback before the list is checked to be empty.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(m_messages.Codes().empty());
}

// Calls from a callback on the io thread: the synchronous request and the stop would wait
// for that thread itself, so they refuse.
struct OnIoCalls {
    std::atomic<void*> conn{nullptr};
    std::atomic<int> request{-1};
    std::atomic<bool> stopped_handle{false};
    std::atomic<bool> done{false};
    static void OnMessageEx(unsigned code, void*, void* user)
    {
        auto* c = static_cast<OnIoCalls*>(user);
        // Acts on the login message only, and only once, so later messages cannot overwrite the
        // recorded results.
        if (code != 101 || c->done || !c->conn)
            return;
        VQNetSetParamParamEx p{};
        p.main_code = 216;
        c->request = VQNetSetParamEx(c->conn, &p);
        // The stop takes the address of a handle and sets it to null on success. Working on a copy
        // keeps `conn` intact, and a copy that is still set afterwards means that the stop was
        // refused.
        void* copy = c->conn.load();
        VQNetConnectionStop(&copy);
        c->stopped_handle = copy == nullptr;
        // Set last: the test thread waits for this flag and then reads the results stored before
        // it.
        c->done = true;
    }
};

TEST_F(NetDevConnection, RequestAndStopRefuseOnTheIoThread)
{
    StartRecorder(0);
    OnIoCalls calls;
    VQNetConnectionParamV1 r = Request();
    r.user_data = &calls;
    r.message_callback_ex = &OnIoCalls::OnMessageEx;
    calls.conn = VQNetConnectionStartV1(&r);
    // Handing the handle to the fixture lets TearDown stop the connection from the test thread,
    // where stopping is allowed.
    m_conn = calls.conn;
    ASSERT_NE(m_conn, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return calls.done.load(); }, 15000));
    // The field starts at -1, so 0 shows that the call was made and returned at once with a
    // refusal.
    EXPECT_EQ(calls.request.load(), 0);
    EXPECT_FALSE(calls.stopped_handle.load());
    const std::string log = vqnettest::ReadFile(m_dir.file("net.log"));
    EXPECT_NE(log.find("request 216 refused on the io thread"), std::string::npos);
    EXPECT_NE(log.find("connection stop refused on the io thread"), std::string::npos);
}

// ---- requests over the login connection ----

TEST_F(NetDevConnection, RequestResultsAndWhatTheRecorderReceived)
{
    Json::Value h;
    h["500"]["ack"] = 0;                  // simple command answered (its answer is not awaited)
    h["216"]["ack"] = 0;                  // set param: 1
    h["217"]["ack"] = 50;                 // refused: 2
    h["218"]["ack"] = 7;                  // other result: 0
    h["219"]["silent"] = true;            // no reply: 0 after the record's time-out
    h["600"]["body_hex"] = "0102030405";  // control reply into the result buffer
    StartRecorder(0, h);
    Login();

    VQNetSimpleCmdParam cmd{};
    cmd.main_code = 500;
    cmd.sub_code = 9;
    const std::uint8_t block[8] = {8, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD};
    cmd.block = block;
    EXPECT_EQ(VQNetSimpleCmd(m_conn, &cmd), 1);

    struct SetCase {
        int main;
        int expected;
    };
    const std::uint8_t param[8] = {8, 0, 0, 0, 1, 2, 3, 4};
    for (const SetCase c : {SetCase{216, 1}, SetCase{217, 2}, SetCase{218, 0}, SetCase{219, 0}}) {
        VQNetSetParamParamEx p{};
        p.main_code = c.main;
        p.sub_code = 3;
        p.data = param;
        p.length = sizeof param;
        // The silent request goes through VQNetReqControl because its record carries a time-out.
        // With 300 ms the wait stays short.
        if (c.main == 219) {
            // No reply: the record's own time-out (shortened here) ends the wait.
            VQNetReqControlParam rc{};
            rc.main_code = 219;
            rc.data = param;
            rc.length = sizeof param;
            rc.timeout_ms = 300;
            EXPECT_EQ(VQNetReqControl(m_conn, &rc), 0);
            continue;
        }
        EXPECT_EQ(VQNetSetParamEx(m_conn, &p), c.expected) << c.main;
    }

    std::uint8_t result[16];
    std::memset(result, 0xEE, sizeof result);
    VQNetReqControlParam rc{};
    rc.main_code = 600;
    rc.sub_code = 1;
    rc.data = param;
    rc.length = sizeof param;
    rc.result = result;
    rc.result_size = 4; // the reply has 5 bytes: only 4 are written
    EXPECT_EQ(VQNetReqControl(m_conn, &rc), 1);
    // Prints one byte more than the result size. The reply 0102030405 is cut to 01020304, and the
    // fifth byte still holds the 0xEE filler. The call still counts as a success.
    EXPECT_EQ(vqnettest::ToHex(result, 5), "01020304ee");

    // 723 goes as main 211, sub 723; a day search of type 3 sends nothing.
    VQNetRemoteTestParam rt{};
    rt.code = 723;
    rt.data = block;
    EXPECT_NE(VQNetRemoteTestEx(m_conn, &rt), 0u);
    VQNetQueryRecordFileByDayParam day{};
    day.search_type = 3;
    EXPECT_EQ(VQNetSyncQueryRecordFileByDay(m_conn, &day), 0);

    // The remote test does not wait for the recorder, so its arrival has to be awaited before the
    // wire log is examined. The earlier requests went over the same connection before it and are
    // therefore in the log too.
    ASSERT_TRUE(WaitUntil([&] { return !Received(211).empty(); }, 5000));
    const std::vector<Json::Value> cmds = Received(500);
    ASSERT_EQ(cmds.size(), 1u);
    EXPECT_EQ(cmds[0]["sub"].asInt(), 9);
    // The simple command puts the block's length in front of the block: 08000000, then the eight
    // bytes of the block, which start with that length themselves. The set request further down
    // sends its data without such a prefix.
    EXPECT_EQ(vqnettest::ToHex(BodyOf(cmds[0])), "08000000" "08000000aabbccdd");
    const std::vector<Json::Value> tests = Received(211);
    ASSERT_EQ(tests.size(), 1u);
    EXPECT_EQ(tests[0]["sub"].asInt(), 723);
    EXPECT_TRUE(Received(111).empty());
    EXPECT_TRUE(Received(112).empty());
    const std::vector<Json::Value> sets = Received(216);
    ASSERT_EQ(sets.size(), 1u);
    EXPECT_EQ(sets[0]["sub"].asInt(), 3);
    EXPECT_EQ(vqnettest::ToHex(BodyOf(sets[0])), "0800000001020304");
}

// ---- blocking-socket exchanges in every protection mode ----

class NetDevExchange : public NetDevConnection, public ::testing::WithParamInterface<int> {};

// The parameter is the protection mode that the recorder announces. The same exchanges must give
// the same bytes in each mode, since the wire log is compared after the messages were opened.
TEST_P(NetDevExchange, LogExportImportAndCapture)
{
    Json::Value h;
    h["306"]["picture_len"] = 70000;
    StartRecorder(GetParam(), h);
    Login();

    struct Got {
        std::vector<std::uint8_t> data;
        bool null = false;
        int calls = 0;
    } got;
    // A lambda without captures converts to the C callback pointer, so its state travels through
    // `user`. The bytes are copied during the call, and each call replaces the data of the one
    // before.
    auto onData = [](void* data, unsigned length, void* user) {
        Got* g = static_cast<Got*>(user);
        ++g->calls;
        g->null = data == nullptr;
        if (data)
            g->data.assign(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + length);
    };

    // Log query: the recorder echoes the 32-byte request body.
    std::uint8_t query[24];
    for (int i = 0; i < 24; ++i)
        query[i] = static_cast<std::uint8_t>(i + 1);
    VQNetQueryLogParam lq{query, &got, onData};
    EXPECT_EQ(VQNetQueryLog(m_conn, &lq), 1);
    ASSERT_EQ(got.calls, 1);
    // The 24 query bytes are sent behind eight others: the login value 0x37373737 and four zero
    // bytes, so 8 + 24 = 32. Byte 8 is then the first query byte, which is 1.
    ASSERT_EQ(got.data.size(), 32u);
    EXPECT_EQ(vqnettest::ToHex(got.data.data(), 8), "3737373700000000");
    EXPECT_EQ(got.data[8], 1);
    // Without a callback there is nobody to take the reply, and the query gives 0.
    lq.callback = nullptr;
    EXPECT_EQ(VQNetQueryLog(m_conn, &lq), 0);

    VQNetExportBackupParam ep{&got, onData};
    EXPECT_EQ(VQNetExportBackupNew(m_conn, &ep), 1);
    EXPECT_EQ(got.data.size(), 8u);

    // Import: both messages under one sequence number, the total length first.
    std::vector<std::uint8_t> file(40 + 100, 0x61);
    VQNetParamFileHead* head = reinterpret_cast<VQNetParamFileHead*>(file.data());
    head->total = 0;
    head->data_length = 100;
    EXPECT_EQ(VQNetRemoteParamImportNew(m_conn, head), 1);
    const std::vector<Json::Value> imports = Received(414);
    ASSERT_EQ(imports.size(), 2u);
    EXPECT_EQ(imports[0]["seq"], imports[1]["seq"]);
    const std::vector<std::uint8_t> second = BodyOf(imports[1]);
    ASSERT_EQ(second.size(), 140u);
    // The total was filled in on the way: 8c000000 is 140 in little-endian order, the head plus
    // the data, and 64000000 is the data length of 100.
    EXPECT_EQ(vqnettest::ToHex(second.data(), 8), "8c00000064000000");

    // Binary capture: exactly the recorder's picture.
    QZKNetDevCaptureParam cap{};
    cap.channel = 2;
    const std::string path = m_dir.file("capture.bin");
    std::snprintf(cap.path, sizeof cap.path, "%s", path.c_str());
    EXPECT_EQ(VQNetCapture(m_conn, &cap), 1);
    const std::string written = vqnettest::ReadFile(path);
    std::string sentSha;
    // The log holds only the hash of the picture that was sent, so the written file is hashed and
    // compared with it. At 70000 bytes the length does not fit in 16 bits.
    for (const Json::Value& e : m_rec.WireLog())
        if (e["note"].asString() == "picture")
            sentSha = e["sha256"].asString();
    ASSERT_FALSE(sentSha.empty());
    EXPECT_EQ(written.size(), 70000u);
    EXPECT_EQ(Sha256Hex(std::vector<std::uint8_t>(written.begin(), written.end())), sentSha);
    const std::vector<Json::Value> caps = Received(306);
    ASSERT_EQ(caps.size(), 1u);
    // After the first four bytes the request carries the login value and then the channel, 2, in
    // little-endian order.
    EXPECT_EQ(vqnettest::ToHex(BodyOf(caps[0]).data(), 12), "14000000" "37373737" "02000000");
}

INSTANTIATE_TEST_SUITE_P(Modes, NetDevExchange, ::testing::Values(0, 1, 2, 4));

TEST(NetDevExchangeReply, CaptureAnnouncesItsLengthOnlyInACountedAcceptedReply)
{
    struct LengthCase {
        bool counted;
        std::uint16_t ack;
        std::vector<std::uint8_t> body;
        std::uint32_t expected;
    };
    // The length is the first four body bytes in little-endian order: 70 11 01 00 is 0x00011170 =
    // 70000. A fifth byte does not change it. The last two bodies announce 16, but a refusal or an
    // uncounted reply still gives 0.
    const LengthCase cases[] = {
        {true, 0, {0x70, 0x11, 0x01, 0x00}, 70000},
        {true, 0, {0xFF, 0xFF, 0xFF, 0xFF, 0x01}, 4294967295u}, // the cap is the reader's
        {true, 0, {0x00, 0x00, 0x00, 0x00}, 0},
        {true, 0, {0x10, 0x00, 0x00}, 0},                         // too short to announce one
        {true, 0, {}, 0},
        {true, 50, {0x10, 0x00, 0x00, 0x00}, 0},                  // refused
        {false, 0, {0x10, 0x00, 0x00, 0x00}, 0},                  // another request's reply
    };
    for (const LengthCase& c : cases) {
        vqnet::dev_exchange_result r;
        r.counted = c.counted;
        r.ack = c.ack;
        r.body = c.body;
        EXPECT_EQ(vqnet::capture_announced_length(r), c.expected)
            << "counted " << c.counted << " ack " << c.ack << " size " << c.body.size();
    }
}

TEST_F(NetDevConnection, ExchangeRefusalsAndBadReplies)
{
    Json::Value h;
    h["415"]["ack"] = 50;                       // export refused: 2
    h["414"]["ack"] = 50;                       // import refused: 2
    h["328"]["seq_offset"] = 1;                 // another sequence number: 0
    h["306"]["picture_len"] = 10;
    h["306"]["announce"] = 4294967295u;         // an announced 4 GiB picture: 0
    StartRecorder(0, h);
    Login();
    auto onData = [](void*, unsigned, void*) {};
    std::uint8_t query[24] = {};
    VQNetQueryLogParam lq{query, nullptr, onData};
    EXPECT_EQ(VQNetQueryLog(m_conn, &lq), 0);
    VQNetExportBackupParam ep{nullptr, onData};
    EXPECT_EQ(VQNetExportBackupNew(m_conn, &ep), 2);
    // A bare head with no data is a valid import, so it reaches the recorder and brings back its
    // refusal, 2. The oversized one below is turned down locally and gives 0 instead.
    std::vector<std::uint8_t> file(40, 0);
    auto* head = reinterpret_cast<VQNetParamFileHead*>(file.data());
    EXPECT_EQ(VQNetRemoteParamImportNew(m_conn, head), 2);
    // The buffer really holds 40 bytes, so the claimed length has to be rejected before any data
    // is touched; otherwise the read would run past its end.
    head->data_length = 16u * 1024u * 1024u; // over the cap: refused before anything is read
    EXPECT_EQ(VQNetRemoteParamImportNew(m_conn, head), 0);

    QZKNetDevCaptureParam cap{};
    const std::string path = m_dir.file("big.bin");
    std::snprintf(cap.path, sizeof cap.path, "%s", path.c_str());
    EXPECT_EQ(VQNetCapture(m_conn, &cap), 0);
    std::memset(cap.path, 'x', sizeof cap.path); // no NUL inside the field
    EXPECT_EQ(VQNetCapture(m_conn, &cap), 0);

    // A reply whose head claims more than 16 MiB, and one cut short with the connection
    // closed: 0 (the login connection meets the same faults, so they come last).
    Json::Value echo;
    // The empty object replaces all the handlers, which also lifts the refusal of 415 set at the
    // start.
    echo["set"]["handlers"] = Json::Value(Json::objectValue); // every request echoed again
    ASSERT_TRUE(m_rec.Control(echo));
    VQNetExportBackupParam ok{nullptr, onData};
    // A successful export first shows that the connection still works, so the zeros below come
    // from the injected faults.
    EXPECT_EQ(VQNetExportBackupNew(m_conn, &ok), 1);
    for (const char* fault : {"oversized", "truncated"}) {
        Json::Value on;
        on["fault"] = fault;
        ASSERT_TRUE(m_rec.Control(on));
        EXPECT_EQ(VQNetExportBackupNew(m_conn, &ok), 0) << fault;
        Json::Value clear;
        clear["clear"] = true;
        // Each fault is cleared before the next one is set, so the two are tested separately.
        ASSERT_TRUE(m_rec.Control(clear));
    }
}

} // namespace
