// Media frames through the blocking message socket and the simulated recorder: the
// frames of an H.264 + A-law recording sent as V0 packs and as V1 frame messages (clear
// and sealed) arrive identical (sha256 on the recorder's side); streamed back, they come
// out of RecvPack + FrameBuf::AddPack and RecvFrameV1 identical, packs also as datagrams;
// datagram messages and V1 frames over datagrams; and every malformed frame unit the
// recorder can send is refused without reading past it.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "media_fixture.h"
#include "net_test_util.h"
#include "simrec_process.h"
#include "vq_conn/DevConnection.h"
#include "vq_common/vq_bytes.h"
#include "vq_job/VQSyncSocketWrapper.h"

using vqnettest::SimRec;
using vqnettest::ToHex;

namespace {

const char kFramesUser[] = "viewer";
const char kFramesPassword[] = "Frames-Pass-32";
// Request numbers the simulated recorder answers in a special way: it takes frames in on the
// first, streams them over TCP on the second and sends packs as datagrams on the third.
constexpr std::uint16_t kSinkMain = 850;
constexpr std::uint16_t kSourceMain = 851;
constexpr std::uint16_t kPackSourceMain = 852;

// The values are used as numbers too: as the test parameter, as the offset in each case's loopback
// address and as the sub number that selects the source's form. Renumbering them would change what
// the recorder is asked for.
enum Form { kPacks = 0, kV1Clear = 1, kV1Sealed = 2 };

std::string Sha256(const std::uint8_t* data, std::size_t len)
{
    std::uint8_t md[SHA256_DIGEST_LENGTH];
    SHA256(data, len, md);
    return ToHex(md, sizeof md);
}

// Holds the recording both as a file for the recorder and as records in memory to compare with.
struct Frames {
    std::string path;                            // the frame file (vqframes output)
    std::vector<std::vector<std::uint8_t>> list; // its records
};

// The frames of a 2-second H.264 + A-law recording, written by vqframes.
const Frames& FixtureFrames()
{
    // The lambda runs once, at the first call, and later calls share its result. The object is
    // never freed. If a step fails the list stays empty, and the tests' first check on the list
    // reports it.
    static Frames* frames = [] {
        auto* f = new Frames;
        const std::string media = vqtest::MediaFixture("h264", "alaw", "mkv", 2, "640x360");
        if (media.empty())
            return f;
        // Test processes run side by side and share the fixture folder: each writes its own
        // copy and renames it into place, so no process reads a file another is writing.
        const std::string out = vqtest::FixtureDir() + "/net_sync_frames_h264_alaw.frames";
        const std::string mine = out + ".part" + std::to_string(getpid());
        int status = -1;
        vqtest::RunCapture({VQFRAMES_PROGRAM, media, mine}, &status);
        if (status != 0) {
            std::remove(mine.c_str());
            return f;
        }
        // Read from this process's own copy before the rename, since another process may replace
        // the shared file at any time after it.
        const std::string bytes = vqnettest::ReadFile(mine);
        if (std::rename(mine.c_str(), out.c_str()) != 0) {
            std::remove(mine.c_str());
            return f;
        }
        std::size_t pos = 0;
        // A record is a 40-byte head followed by its payload, whose length stands at byte 12 of
        // the head. With a payload of 100 the record is 140 bytes and the next head starts there.
        // The loop needs a whole head to go on.
        while (pos + 40 <= bytes.size()) {
            const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data() + pos);
            // Widened before adding, so that a length near 4 GiB cannot wrap round to a small
            // number.
            const std::size_t len = 40 + std::size_t{vqnet::load_u32(p + 12)};
            // A record that runs past the end of the file is left out and ends the reading.
            if (pos + len > bytes.size())
                break;
            f->list.emplace_back(p, p + len);
            pos += len;
        }
        f->path = out;
        return f;
    }();
    return *frames;
}

Json::Value Config(const char* address)
{
    Json::Value c;
    c["address"] = address;
    Json::Value acct;
    acct["user"] = kFramesUser;
    acct["password"] = kFramesPassword;
    acct["salt"] = "5EED0F32";
    c["accounts"].append(acct);
    c["srp"] = true;
    c["announced_mode"] = 4;
    // The recorder streams the same file that the tests hold in memory, which is why the frames
    // can be compared one by one.
    c["frames_file"] = FixtureFrames().path;
    Json::Value small;
    small["body_len"] = 30;
    small["ack"] = 7;
    // Request 860 gets this fixed answer of 30 bytes with ack 7; the datagram test relies on these
    // numbers.
    c["answers"]["860"] = small;
    return c;
}

void FillConnection(vqnet::DevConnection& conn)
{
    conn.user = kFramesUser;
    conn.password = kFramesPassword;
    conn.login_info.user = kFramesUser;
    conn.login_info.password = kFramesPassword;
    // Must agree with announced_mode in Config; the sealed cases check that mode 4 is in force
    // after opening.
    conn.login_info.crypto_mode = 4;
}

bool Connect(SyncSocket& s, const SimRec& rec, int recv_timeout_ms = 5000)
{
    if (!s.Socket(rec.address().c_str(), rec.port(), "[frames]", true))
        return false;
    // Splits milliseconds into seconds and microseconds, so 300 becomes 0 s and 300000 us.
    timeval tv{recv_timeout_ms / 1000, (recv_timeout_ms % 1000) * 1000};
    setsockopt(s.sock(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return s.ConnectTimeout(3000);
}

// The request that opens a frame stream; the sealed form logs in first (the recorded
// mode 4 runs the exchange before the request).
bool Open(VQSyncSocketWrapper& s, std::uint16_t main, int sub, const std::string& options = std::string())
{
    vqnet::MsgHeadWrap req;
    req.main = main;
    req.sub = static_cast<std::uint16_t>(sub);
    // The recorder has to return this number, which ties the reply to this request.
    req.seq = 4242;
    req.size = static_cast<std::uint32_t>(options.size());
    MsgBuf reply;
    if (!s.SendAndRecvMsg(req, options.empty() ? nullptr : options.data(), reply, true, false, nullptr, nullptr))
        return false;
    return reply.head.ack == 0 && reply.head.main == main && reply.head.seq == 4242;
}

// Frame entries of the wire log once the recorder logged `end_note` (within 10 s).
std::vector<Json::Value> FramesLogged(const SimRec& rec, const char* end_note, const char* transport,
                                      std::size_t want = 0)
{
    std::vector<Json::Value> frames;
    // At most 200 rounds of 50 ms. If time runs out, the entries found so far are returned and the
    // caller's count check fails.
    for (int i = 0; i < 200; ++i) {
        // WireLog is read from its start in each round, so keeping the earlier entries would count
        // them twice.
        frames.clear();
        bool ended = false;
        for (const Json::Value& e : rec.WireLog()) {
            if (e["note"].asString() == "frame" && e["transport"].asString() == transport)
                frames.push_back(e);
            // A match at position 0 only, so end_note may be just the beginning of the logged
            // note.
            if (e["note"].asString().rfind(end_note, 0) == 0)
                ended = true;
        }
        // Datagrams have no close to mark the end, so those callers give the number of frames they
        // expect; 0 leaves that test out.
        if (ended || (want && frames.size() >= want))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return frames;
}

class NetSyncFrames : public ::testing::TestWithParam<int> {
protected:
    // Checks that the fixture can prove anything: enough frames, one too large for a single pack
    // of 8192 bytes, and sound as well as pictures. Without these the cases could pass while
    // testing little.
    void SetUp() override
    {
        ASSERT_GE(FixtureFrames().list.size(), 20u) << "no frame fixture";
        bool multi_pack = false, audio = false;
        for (const auto& f : FixtureFrames().list) {
            multi_pack |= f.size() > 8192;
            // Byte 4 of the head is A for a sound frame.
            audio |= f[4] == 'A';
        }
        ASSERT_TRUE(multi_pack) << "the fixture should hold frames of several packs";
        ASSERT_TRUE(audio) << "the fixture should hold sound frames";
    }
};

// Client to recorder: each frame is sent in the chosen form, and the recorder's log must show the
// same hashes in the same order.
TEST_P(NetSyncFrames, SentFramesArriveIdentical)
{
    const int form = GetParam();
    SimRec rec;
    // Each form has its own loopback address, and the streaming test below starts after this
    // range, so the recorders do not meet.
    ASSERT_TRUE(rec.Start(Config(("127.0.0." + std::to_string(90 + form)).c_str())));
    vqnet::DevConnection conn;
    FillConnection(conn);
    // Only the sealed form gets a connection with credentials; without one there is no login and
    // the mode stays 0.
    VQSyncSocketWrapper s(form == kV1Sealed ? &conn : nullptr, "talk");
    ASSERT_TRUE(Connect(s, rec));
    // The recorder is told only packs or V1 frames here; clear and sealed V1 share sub 1, and the
    // sender decides the sealing.
    ASSERT_TRUE(Open(s, kSinkMain, form == kPacks ? 0 : 1));
    EXPECT_EQ(s.mode(), form == kV1Sealed ? 4 : 0);
    const auto& frames = FixtureFrames().list;
    for (const auto& f : frames) {
        // The head is viewed in place because its payload follows it in the same record, and the
        // length in the head tells the sender how far to read.
        const auto& head = *reinterpret_cast<const VQFrameHead*>(f.data());
        ASSERT_TRUE(form == kPacks ? s.SendFrame(head) : s.SendFrameV1(head, form == kV1Sealed));
    }
    // Ends the stream, after which the recorder is expected to write the closing note that
    // FramesLogged waits for.
    s.Close(__LINE__);
    const std::vector<Json::Value> got = FramesLogged(rec, "frames", "tcp");
    ASSERT_EQ(got.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) {
        EXPECT_EQ(got[i]["sha256"].asString(), Sha256(frames[i].data(), frames[i].size())) << i;
        EXPECT_EQ(got[i]["sealed"].asBool(), form == kV1Sealed) << i;
    }
    // A socket without a session key refuses to seal a frame and sends nothing.
    if (form == kV1Clear) {
        const auto& head = *reinterpret_cast<const VQFrameHead*>(frames[0].data());
        VQSyncSocketWrapper keyless(nullptr, "keyless");
        ASSERT_TRUE(Connect(keyless, rec));
        EXPECT_FALSE(keyless.SendFrameV1(head, true));
    }
}

// Recorder to client: the same frames come back as packs that have to be put together, or as V1
// messages that each hold a whole frame.
TEST_P(NetSyncFrames, StreamedFramesComeOutIdentical)
{
    const int form = GetParam();
    SimRec rec;
    ASSERT_TRUE(rec.Start(Config(("127.0.0." + std::to_string(93 + form)).c_str())));
    vqnet::DevConnection conn;
    FillConnection(conn);
    VQSyncSocketWrapper s(form == kV1Sealed ? &conn : nullptr, "preview");
    ASSERT_TRUE(Connect(s, rec));
    // The form's value goes out directly as the sub number: 0 for packs, 1 for clear and 2 for
    // sealed messages.
    ASSERT_TRUE(Open(s, kSourceMain, form));
    const auto& frames = FixtureFrames().list;
    vqnet::FrameBuf buf;
    if (form == kPacks) {
        vqnet::PackBuf pack;
        std::size_t n = 0;
        // The cap on packs ends the loop if the stream never completes the expected frames.
        for (int packs = 0; n < frames.size() && packs < 100000; ++packs) {
            ASSERT_TRUE(s.RecvPack(pack)) << n;
            // False means that the frame still lacks packs. The same buf has to be passed again,
            // as it holds the part gathered so far.
            if (!vqnet::FrameBuf::AddPack(buf, pack, true))
                continue;
            ASSERT_EQ(buf.frame_length, frames[n].size()) << n;
            EXPECT_EQ(Sha256(buf.data.get() + buf.frame_offset, buf.frame_length),
                      Sha256(frames[n].data(), frames[n].size()))
                << n;
            ++n;
        }
        EXPECT_EQ(n, frames.size());
        return;
    }
    for (std::size_t n = 0; n < frames.size(); ++n) {
        std::uint8_t head_out[16];
        // Filled with a value other than zero, so that the zero checked at byte 4 must have been
        // written by RecvFrameV1.
        std::memset(head_out, 0xEE, sizeof head_out);
        unsigned cipher = 99;
        ASSERT_TRUE(s.RecvFrameV1(buf, head_out, cipher)) << n;
        EXPECT_EQ(vqnet::load_u16(head_out + 4), 0) << n;
        // A sealed message carries 16 bytes, the frame and 28 more, so a frame of 1000 bytes gives
        // 1044. A clear one must set the 99 given above to 0.
        EXPECT_EQ(cipher, form == kV1Sealed ? 16 + frames[n].size() + 28 : 0u) << n;
        ASSERT_EQ(buf.frame_length, frames[n].size()) << n;
        EXPECT_EQ(Sha256(buf.data.get() + buf.frame_offset, buf.frame_length),
                  Sha256(frames[n].data(), frames[n].size()))
            << n;
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, NetSyncFrames, ::testing::Values(kPacks, kV1Clear, kV1Sealed),
                         [](const ::testing::TestParamInfo<int>& p) {
                             // Readable suffixes, so a failing case shows its form instead of an
                             // index.
                             return std::string(p.param == kPacks ? "Packs" : p.param == kV1Clear ? "V1Clear"
                                                                                                   : "V1Sealed");
                         });

// A datagram wrapper towards the recorder's datagram port, with room for a burst.
bool DatagramSocket(VQSyncSocketWrapper& s, const SimRec& rec)
{
    if (!s.Socket(rec.address().c_str(), rec.udp_port(), "[udp]", false))
        return false;
    // Datagrams that find the receive buffer full are dropped, and one lost pack would spoil its
    // frame, so 4 MiB are asked for to take the burst.
    const int rcvbuf = 4 << 20;
    setsockopt(s.sock(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    // A lost datagram then ends as a failed receive after 2 s and not as an endless wait.
    timeval tv{2, 0};
    return setsockopt(s.sock(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

TEST(NetSyncFramesDatagram, PacksArriveAsDatagrams)
{
    ASSERT_FALSE(FixtureFrames().list.empty());
    SimRec rec;
    ASSERT_TRUE(rec.Start(Config("127.0.0.96")));
    VQSyncSocketWrapper s(nullptr, "udp-preview");
    ASSERT_TRUE(DatagramSocket(s, rec));
    vqnet::MsgHeadWrap req;
    req.main = kPackSourceMain;
    // Sent without waiting for a reply: the packs come straight back on the same socket, and
    // RecvPack below reads them.
    ASSERT_TRUE(s.SendMsg(req, nullptr, false, 0, 0, false, nullptr));
    const auto& frames = FixtureFrames().list;
    vqnet::FrameBuf buf;
    vqnet::PackBuf pack;
    std::size_t n = 0;
    for (int packs = 0; n < frames.size() && packs < 100000; ++packs) {
        ASSERT_TRUE(s.RecvPack(pack)) << n;
        if (!vqnet::FrameBuf::AddPack(buf, pack, true))
            continue;
        ASSERT_EQ(buf.frame_length, frames[n].size()) << n;
        EXPECT_EQ(Sha256(buf.data.get(), buf.frame_length), Sha256(frames[n].data(), frames[n].size())) << n;
        ++n;
    }
    EXPECT_EQ(n, frames.size());
}

TEST(NetSyncFramesDatagram, MessagesAndV1FramesOverDatagrams)
{
    ASSERT_FALSE(FixtureFrames().list.empty());
    SimRec rec;
    ASSERT_TRUE(rec.Start(Config("127.0.0.97")));
    // A configured answer and an echo, plain and scrambled.
    for (std::uint8_t flags : {std::uint8_t{0}, vqnet::kFlagsScrambled}) {
        // A new wrapper for each flags value, so the mode checked below comes from this round's
        // request alone.
        VQSyncSocketWrapper s(nullptr, "udp-msg");
        ASSERT_TRUE(DatagramSocket(s, rec));
        vqnet::MsgHeadWrap req;
        req.flags = flags;
        req.main = 860;
        req.seq = 17;
        MsgBuf reply;
        ASSERT_TRUE(s.SendAndRecvMsg(req, nullptr, reply, false, false, nullptr, nullptr));
        EXPECT_EQ(s.mode(), flags ? 1 : 0);
        EXPECT_EQ(reply.head.main, 860);
        EXPECT_EQ(reply.head.ack, 7);
        EXPECT_EQ(reply.head.seq, 17u);
        ASSERT_EQ(reply.head.size, 30u);
        // The recorder fills byte i of its answer with 7 * i + 1, so the last one, byte 29, is
        // 204.
        EXPECT_EQ(reply.body()[29], static_cast<std::uint8_t>(7 * 29 + 1));
        std::vector<std::uint8_t> body(700);
        for (std::size_t i = 0; i < body.size(); ++i)
            body[i] = static_cast<std::uint8_t>(i ^ 0x5A);
        // This number has no entry among the configured answers, so the recorder sends the body
        // back unchanged.
        req.main = 861;
        req.size = 700;
        ASSERT_TRUE(s.SendAndRecvMsg(req, body.data(), reply, false, false, nullptr, nullptr));
        ASSERT_EQ(reply.head.size, 700u);
        EXPECT_EQ(std::memcmp(reply.body(), body.data(), 700), 0);
    }
    // V1 frame messages reach the recorder whole, one per datagram.
    VQSyncSocketWrapper s(nullptr, "udp-talk");
    ASSERT_TRUE(DatagramSocket(s, rec));
    std::vector<std::string> sent;
    for (const auto& f : FixtureFrames().list) {
        // An IPv4 datagram carries at most 65507 bytes including the message heads, so large
        // frames are passed over. Thirty frames are enough.
        if (f.size() > 60000 || sent.size() == 30)
            continue;
        ASSERT_TRUE(s.SendFrameV1(*reinterpret_cast<const VQFrameHead*>(f.data()), false));
        sent.push_back(Sha256(f.data(), f.size()));
        // A short pause, so the recorder can empty its receive buffer between datagrams.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The note name is one that is not expected to appear, so the wait ends by the number of
    // frames.
    const std::vector<Json::Value> got = FramesLogged(rec, "never", "udp", sent.size());
    ASSERT_EQ(got.size(), sent.size());
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(got[i]["sha256"].asString(), sent[i]) << i;
}

// Byte i of the filler the recorder sends behind a malformed unit's head.
std::vector<std::uint8_t> Filler(std::size_t n)
{
    // The values run 3, 14, 25 and wrap at a byte, so byte 23 is 0. A receiver that had read a few
    // bytes too many would find the sequence shifted.
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = static_cast<std::uint8_t>(11 * i + 3);
    return v;
}

// For each malformed unit the receiver must refuse in good time and leave no frame length set;
// where bytes are known to remain, it must not have consumed them.
TEST(NetSyncFramesBadInput, MalformedUnitsAreRefused)
{
    enum Receiver { kRecvV1, kRecvPack, kRecvPackDatagram };
    const struct {
        const char* name;
        const char* options; // the frame source's request body
        Receiver receiver;
        std::size_t left_in_stream; // filler bytes still unread after the refusal
    } rows[] = {
        // A V1 outer size of nearly 4 GiB: refused at 16 MiB, nothing allocated or read.
        {"outer size 4 GiB", R"({"fault":"v1_huge"})", kRecvV1, 64},
        // Not a frame message: refused before reading on.
        {"main not 10003", R"({"fault":"v1_wrong_main"})", kRecvV1, 300},
        {"block length past the data", R"({"fault":"v1_block_past"})", kRecvV1, 0},
        {"frame past the message", R"({"fault":"v1_frame_past"})", kRecvV1, 0},
        {"cipher length 28", R"({"fault":"v1_short_cipher"})", kRecvV1, 0},
        {"cipher length past the data", R"({"fault":"v1_cipher_past"})", kRecvV1, 0},
        {"peer closing mid-message", R"({"fault":"v1_cut","close":true})", kRecvV1, 0},
        {"silence until the receive time-out", R"({"repeat":0})", kRecvV1, 0},
        // A pack announcing 8193 payload bytes: refused before its payload is read.
        {"pack of 8193 bytes", R"({"fault":"pack_8193"})", kRecvPack, 8193},
        {"pack number not below the count", R"({"fault":"pack_number"})", kRecvPack, 0},
        // A datagram must hold exactly 12 + extension + payload bytes.
        {"pack datagram shorter than announced", "", kRecvPackDatagram, 0},
    };
    SimRec rec;
    ASSERT_TRUE(rec.Start(Config("127.0.0.98")));
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        VQSyncSocketWrapper s(nullptr, "bad");
        if (row.receiver == kRecvPackDatagram) {
            ASSERT_TRUE(DatagramSocket(s, rec));
            vqnet::MsgHeadWrap req;
            req.main = kPackSourceMain;
            // Asks the recorder for the datagram that is shorter than its head announces.
            req.sub = 1;
            ASSERT_TRUE(s.SendMsg(req, nullptr, false, 0, 0, false, nullptr));
            vqnet::PackBuf pack;
            EXPECT_FALSE(s.RecvPack(pack));
            EXPECT_EQ(pack.length, 0u);
            continue;
        }
        // The short receive time-out lets the silent row fail after about 300 ms, well inside the
        // 3 s allowed below.
        ASSERT_TRUE(Connect(s, rec, 300));
        ASSERT_TRUE(Open(s, kSourceMain, row.receiver == kRecvV1 ? 1 : 0, row.options));
        const auto start = std::chrono::steady_clock::now();
        if (row.receiver == kRecvV1) {
            vqnet::FrameBuf buf;
            unsigned cipher = 0;
            std::uint8_t head_out[16] = {};
            EXPECT_FALSE(s.RecvFrameV1(buf, head_out, cipher));
            EXPECT_LE(buf.capacity, 1u << 16); // nothing sized by the hostile head
            EXPECT_EQ(buf.frame_length, 0u);
        } else {
            vqnet::PackBuf pack;
            EXPECT_FALSE(s.RecvPack(pack));
            EXPECT_EQ(pack.length, 0u);
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        if (row.left_in_stream) {
            // Reading the remainder shows where the receiver stopped. For the pack of 8193 bytes
            // the whole payload must still be there from its first byte, so the refusal came from
            // the head alone.
            std::vector<std::uint8_t> rest(row.left_in_stream);
            ASSERT_TRUE(s.Recv(rest.data(), static_cast<unsigned>(rest.size())));
            EXPECT_EQ(rest, Filler(rest.size()));
        }
    }
}

TEST(NetSyncFramesBadInput, TamperedSealedFrameFailsItsTag)
{
    SimRec rec;
    ASSERT_TRUE(rec.Start(Config("127.0.0.99")));
    vqnet::DevConnection conn;
    FillConnection(conn);
    VQSyncSocketWrapper s(&conn, "tamper");
    ASSERT_TRUE(Connect(s, rec));
    // Sub 2 asks for the sealed form, and the login inside Open provides the session key, so the
    // frame gets as far as the tag check.
    ASSERT_TRUE(Open(s, kSourceMain, 2, R"({"fault":"v1_tampered"})"));
    vqnet::FrameBuf buf;
    unsigned cipher = 0;
    // A null pointer is accepted when the caller does not want the message head.
    EXPECT_FALSE(s.RecvFrameV1(buf, nullptr, cipher));
    // The length is reported although the call fails. More than 28 rules out the refusal for a
    // cipher that is too short, which has its own row above.
    EXPECT_GT(cipher, 28u);
    // No frame length is set, so a caller cannot take the rejected data for a frame.
    EXPECT_EQ(buf.frame_length, 0u);
}

} // namespace
