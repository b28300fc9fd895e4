// The timing, asynchronous capture and device picture jobs against the simulated
// recorder: what the recorder received, what reached the caller (ffmpeg-made JPEG and
// PNG pictures, compared byte for byte), the messages of refusals and ends, hostile
// replies, and stops with and without a login.
#include <gtest/gtest.h>

#include <json/json.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "VQNet.h"
#include "dev_recorder_fixture.h"
#include "dev_stream_fixture.h"
#include "media_conn_fixture.h"
#include "message_codes.h"
#include "net_http_fixture.h"
#include "net_test_util.h"
#include "simrec_process.h"
#include "vq_common/vq_bytes.h"
#include "vq_conn/DevConnection.h"
#include "vq_picture/dev_picture_jobs.h"

namespace {

using namespace std::chrono_literals;
using vqnettest::WaitUntil;

// Collects what the jobs hand back. The callbacks append under the mutex because a test polls
// Bodies() or Messages() while its job may still be calling. The vectors are read directly,
// without the lock, only after the job's stop has returned.
struct Calls {
    std::mutex mutex;
    std::vector<std::string> bodies; // hex of each timing reply, "null" for none
    std::vector<unsigned> messages;
    std::vector<VQNetPictureFrame> frames;
    std::vector<std::string> payloads;

    static void OnTiming(const void* body, void* user)
    {
        auto* c = static_cast<Calls*>(user);
        std::lock_guard<std::mutex> lock(c->mutex);
        if (!body) {
            c->bodies.push_back("null");
            return;
        }
        const auto* b = static_cast<const std::uint8_t*>(body);
        // The reply carries its own length in its first four bytes, and that count includes those
        // four bytes. A reply starting 0c 00 00 00 is 12 bytes long, so 12 bytes become 24 hex
        // digits. The callback gets no separate size to check this against.
        c->bodies.push_back(vqnettest::ToHex(b, vqnet::load_u32(b)));
    }
    static void OnMessage(unsigned code, void* user)
    {
        auto* c = static_cast<Calls*>(user);
        std::lock_guard<std::mutex> lock(c->mutex);
        c->messages.push_back(code);
    }
    static void OnPicture(const VQNetPictureFrame* f, void* user)
    {
        auto* c = static_cast<Calls*>(user);
        std::lock_guard<std::mutex> lock(c->mutex);
        c->frames.push_back(*f);
        // The bytes are copied during the call and land at the same index as their frame. The
        // stored frame then loses its data pointer, so a test cannot read the picture through it
        // after the callback has returned.
        c->payloads.emplace_back(reinterpret_cast<const char*>(f->data), f->size);
        c->frames.back().data = nullptr;
    }
    // Gives the codes in order of arrival, each followed by a space, as in "309 300 ". Comparing
    // the whole text therefore checks order, number and codes at once, and expected texts need the
    // trailing space.
    std::string Messages()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return vqnettest::CodesText(messages);
    }
    std::size_t Bodies()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return bodies.size();
    }
};

// A picture made by ffmpeg ("jpg" or "png").
std::string Picture(const std::string& ext)
{
    // Returns the path of a single 64x48 test frame; ffmpeg picks the encoder from the file
    // extension. The path is empty when the picture could not be made, which is why callers test
    // it before use.
    return vqtest::FfmpegFixture("device_picture_64x48." + ext,
                                 {"-f", "lavfi", "-i", "testsrc2=size=64x48", "-frames:v", "1"});
}

class NetDevPictures : public vqnettest::DevRecorderTest<> {
protected:
    // Starts the recorder with the test's settings, connects to it and returns once the login is
    // done, so jobs started afterwards need not wait for one. A test that calls it again must
    // first stop the old recorder and connection, because m_conn is overwritten here.
    void Start(const Json::Value& extra)
    {
        Json::Value c = vqnettest::BinaryRecorderConfig(4);
        // A member of `extra` replaces the base member of the same name as a whole. Nested members
        // are not merged, so a test that sets "handlers" must list every handler it wants.
        for (const std::string& k : extra.getMemberNames())
            c[k] = extra[k];
        ASSERT_TRUE(m_rec.Start(c));
        const VQNetConnectionParamV1 r = vqnettest::BinaryConnectionRequest(m_rec);
        m_conn = VQNetConnectionStartV1(&r);
        ASSERT_NE(m_conn, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return static_cast<vqnet::DevConnection*>(m_conn)->logged_in.load(); }, 20000));
    }

    // Bodies (hex) of the requests of `main` the recorder received.
    std::vector<std::string> Asked(int main)
    {
        std::vector<std::string> out;
        // The log holds each message as hex with 16 bytes ahead of the body, so dropping 32 digits
        // leaves the body alone. A request without a body gives an empty string, not a missing
        // entry. An entry shorter than 32 digits would make substr throw.
        for (const Json::Value& e : m_rec.WireLog())
            if (e["dir"].asString() == "in" && e["main"].asInt() == main)
                out.push_back(e["opened"].asString().substr(32));
        return out;
    }
};

TEST_F(NetDevPictures, TimingDeliversTheReplyBodyAndARefusalOnceAsNull)
{
    Json::Value c;
    // The reply's first word is 12, the length of the whole body, since OnTiming takes the number
    // of bytes to record from there. The request body below is built in the same way, with 8 in
    // front of four bytes of content.
    c["handlers"]["721"]["body_hex"] = "0c000000a1a2a3a4b1b2b3b4";
    Start(c);
    Calls calls;
    const std::uint8_t body[8] = {8, 0, 0, 0, 0x11, 0x22, 0x33, 0x44};
    VQNetTimingParam p{&Calls::OnTiming, &calls, body};
    void* h = VQNetStartTiming(m_conn, &p);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return calls.Bodies() == 1; }, 20000));
    VQNetStopTiming(&h);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(calls.bodies, std::vector<std::string>{"0c000000a1a2a3a4b1b2b3b4"});
    ASSERT_EQ(Asked(721).size(), 1u);
    EXPECT_EQ(Asked(721)[0], "0800000011223344");

    // Refused: (null) once, no second attempt.
    Json::Value set;
    // The result code 50 stands for a refusal here. The recorder and connection are started afresh
    // for it, so the log read at the end holds the requests of this second part only and its count
    // of one is exact.
    set["handlers"]["721"]["ack"] = 50;
    m_rec.Stop();
    VQNetConnectionStop(&m_conn);
    Start(set);
    Calls refused;
    p.user_data = &refused;
    p.body = nullptr;
    h = VQNetStartTiming(m_conn, &p);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return refused.Bodies() == 1; }, 20000));
    // The wait above ends at the first null. This pause gives a second attempt or a repeated
    // callback time to show up, which the comparisons of the replies and of the request count
    // below would then catch.
    std::this_thread::sleep_for(300ms);
    VQNetStopTiming(&h);
    EXPECT_EQ(refused.bodies, std::vector<std::string>{"null"});
    ASSERT_EQ(Asked(721).size(), 1u);
    EXPECT_EQ(Asked(721)[0], ""); // no body
}

TEST_F(NetDevPictures, ASilentDeviceEndsTheTimingAtItsShortenedTimeOut)
{
    Json::Value c;
    c["handlers"]["721"]["silent"] = true;
    Start(c);
    Calls calls;
    VQNetTimingParam p{&Calls::OnTiming, &calls, nullptr};
    // The job is built directly instead of through VQNetStartTiming, because its receive time has
    // to be set before Start. It is declared after `calls`, so it is destroyed first and its
    // callback target outlives it.
    vqnet::CTimingConn job(static_cast<vqnet::DevConnection*>(m_conn), p);
    job.receive_seconds = 1;
    ASSERT_TRUE(job.Start());
    ASSERT_TRUE(WaitUntil([&] { return calls.Bodies() == 1; }, 20000));
    job.Stop();
    EXPECT_EQ(calls.bodies, std::vector<std::string>{"null"});
}

// Each case sets the recorder's answer to request 306 and says whether a file must result. The
// hostile answers must leave no bytes in the file, and every case must send exactly one request,
// whatever came back.
TEST_F(NetDevPictures, AsyncCaptureWritesTheRecordersBytesAndNothingForHostileReplies)
{
    const std::string jpg = Picture("jpg");
    ASSERT_FALSE(jpg.empty());
    const std::string bytes = vqnettest::ReadFile(jpg);
    struct Case {
        const char* name;
        Json::Value handler;
        bool file;
    };
    Json::Value good;
    good["picture_hex"] = vqnettest::ToHex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    Json::Value empty;
    empty["picture_hex"] = "";
    Json::Value huge;
    huge["picture_hex"] = "00";
    // Announces 17825792 bytes, over the limit of 16777216, while only one byte of picture is
    // given. The job has to turn the answer down by the announced size.
    huge["announce"] = 17 * 1024 * 1024;
    Json::Value shortBody;
    shortBody["body_hex"] = "0102";
    Json::Value refusedButPicture = good;
    refusedButPicture["ack"] = 9; // the capture does not test the result
    const Case cases[] = {{"picture", good, true},
                          {"zero bytes", empty, false},
                          {"more than 16 MiB", huge, false},
                          {"body under 4 bytes", shortBody, false},
                          {"other result", refusedButPicture, true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Json::Value c;
        c["handlers"]["306"] = k.handler;
        // Each case gets a new recorder and connection, so that Asked(306) counts this case's
        // request alone. On the first pass nothing has been started yet, and both stops have to
        // accept that.
        VQNetConnectionStop(&m_conn);
        m_rec.Stop();
        Start(c);
        QZKNetDevCaptureParam cap{};
        cap.channel = 2;
        const std::string out = m_dir.file(std::string("capture_") + k.name + ".jpg");
        // snprintf cuts the path to the fixed array and always terminates it. The case name is
        // part of the file name, so a file written by one case cannot be taken for the result of
        // another.
        std::snprintf(cap.path, sizeof cap.path, "%s", out.c_str());
        std::memcpy(cap.device_value, "\x01\x02\x03\x04\x05\x06\x07\x08", 8);
        void* h = VQNetAsyncCapture(m_conn, &cap);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(WaitUntil([&] { return Asked(306).size() == 1; }, 20000));
        // With a picture expected, the poll ends only when the file equals the source, so a
        // half-written file is not enough. Otherwise there is no event to wait for, and the half
        // second gives a wrongly written file time to appear before the check.
        if (k.file)
            EXPECT_TRUE(WaitUntil([&] { return vqnettest::ReadFile(out) == bytes; }, 20000));
        else
            std::this_thread::sleep_for(500ms);
        VQNetStopCapture(&h);
        EXPECT_EQ(h, nullptr);
        EXPECT_EQ(vqnettest::ReadFile(out), k.file ? bytes : "");
        // The 20-byte request in little-endian words: 14000000 is the length 20, 37373737 the
        // login value and 02000000 channel 2, followed by the eight device bytes unchanged. 4 + 4
        // + 4 + 8 makes 20.
        EXPECT_EQ(Asked(306)[0], "1400000037373737020000000102030405060708");
        EXPECT_EQ(Asked(306).size(), 1u); // one attempt
    }
    int status = -1;
    // Probes the file left by the case named "picture", so that name and this path must stay in
    // step. Only the first five characters are compared, which leaves the line end out.
    const std::string probe = vqtest::RunCapture({"ffprobe", "-v", "error", "-show_entries", "stream=codec_name",
                                                  "-of", "csv=p=0", m_dir.file("capture_picture.jpg")},
                                                 &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(probe.substr(0, 5), "mjpeg");
}

TEST_F(NetDevPictures, DevicePicturesReachTheCallbackWithTheirMessages)
{
    const std::string jpg = Picture("jpg");
    const std::string png = Picture("png");
    ASSERT_FALSE(jpg.empty());
    ASSERT_FALSE(png.empty());
    Json::Value c;
    Json::Value a;
    a["path"] = jpg;
    a["codec"] = 5;
    a["time_us"] = Json::UInt64(1704164645000000ull);
    Json::Value b;
    b["path"] = png;
    b["codec"] = 7;
    // In whole seconds this is 2214450367, above the signed 32-bit maximum of 2147483647. A
    // conversion through such a type would change the value, and the comparison of the second
    // frame's time would show it.
    b["time_us"] = Json::UInt64(2214450367000000ull); // 2040
    c["device_pictures"]["pictures"].append(a);
    c["device_pictures"]["pictures"].append(b);
    Start(c);

    std::uint8_t body[40] = {};
    // The length goes into the lowest byte of a little-endian word whose other three bytes are
    // already zero. The filler starts at offset 4, so it leaves the length alone and marks every
    // byte that the job should pass on.
    body[0] = 40;
    std::memset(body + 4, 0xAB, 36);
    Calls calls;
    VQNetGetPictureParam p{body, &Calls::OnPicture, &Calls::OnMessage, &calls};
    void* h = VQNetStartGetPicture(m_conn, &p);
    ASSERT_NE(h, nullptr);
    // The wait is for the full sequence, so an extra or misplaced code makes it run out instead of
    // passing early. Code 300 is the last message, and the frames are read once the stop below has
    // returned.
    ASSERT_TRUE(WaitUntil([&] { return calls.Messages() == "309 300 "; }, 20000)) << calls.Messages();
    VQNetStopGetPicture(&h);
    ASSERT_EQ(calls.frames.size(), 2u);
    EXPECT_EQ(calls.payloads[0], vqnettest::ReadFile(jpg));
    EXPECT_EQ(calls.payloads[1], vqnettest::ReadFile(png));
    EXPECT_EQ(calls.frames[0].kind, 5u);
    // The second picture was configured with codec 7 and is reported as kind 1, whereas codec 5
    // above stays 5. The caller's kind is thus not simply a copy of the recorder's codec number.
    EXPECT_EQ(calls.frames[1].kind, 1u);
    EXPECT_EQ(calls.frames[0].size, vqnettest::ReadFile(jpg).size());
    EXPECT_EQ(calls.frames[0].time, 1704164645000000ull);
    EXPECT_EQ(calls.frames[1].time, 2214450367000000ull);
    bool zero = true;
    for (std::uint8_t x : calls.frames[1].reserved)
        zero = zero && x == 0;
    EXPECT_TRUE(zero);
    // The body went out with the login value at offset 32.
    ASSERT_EQ(Asked(277).size(), 1u);
    // Builds the 40 bytes piece by piece: 28000000 is the length 40, then 28 filler bytes reach
    // offset 32. There the login value replaces four filler bytes, and the last four remain, as 4
    // + 28 + 4 + 4 is 40.
    std::string expected = "28000000";
    for (int i = 0; i < 28; ++i)
        expected += "ab";
    expected += "37373737abababab";
    EXPECT_EQ(Asked(277)[0], expected);
}

TEST_F(NetDevPictures, NoDataRefusalsAndTooLongBodies)
{
    Json::Value c;
    c["device_pictures"]["end"] = "nodata";
    Start(c);
    std::uint8_t body[8] = {8, 0, 0, 0, 1, 2, 3, 4};
    Calls calls;
    VQNetGetPictureParam p{body, &Calls::OnPicture, &Calls::OnMessage, &calls};
    void* h = VQNetStartGetPicture(m_conn, &p);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return calls.Messages() == "301 300 "; }, 20000)) << calls.Messages();
    VQNetStopGetPicture(&h);
    EXPECT_TRUE(calls.frames.empty());

    // 409, 409, then another failure: 323, 323, 300 after three requests.
    Json::Value refused;
    // The results are used up in order, one for each request. Each 409 brings message 323 and
    // another request, and the result 1 ends the job with 300, hence three requests in the log.
    refused["device_pictures"]["results"].append(409);
    refused["device_pictures"]["results"].append(409);
    refused["device_pictures"]["results"].append(1);
    VQNetConnectionStop(&m_conn);
    m_rec.Stop();
    Start(refused);
    Calls r;
    p.user_data = &r;
    h = VQNetStartGetPicture(m_conn, &p);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return r.Messages() == "323 323 300 "; }, 20000)) << r.Messages();
    VQNetStopGetPicture(&h);
    EXPECT_EQ(Asked(277).size(), 3u);

    // A body over 64 bytes gives no handle.
    std::uint8_t longBody[68] = {68};
    // The first byte sets the length word to 68, one word over the limit of 64. The array really
    // is that long, so even a job that copied the body before testing its length would stay inside
    // it.
    p.body = longBody;
    EXPECT_EQ(VQNetStartGetPicture(m_conn, &p), nullptr);
    EXPECT_EQ(VQNetStartGetPicture(nullptr, &p), nullptr);
    EXPECT_EQ(VQNetStartGetPicture(m_conn, nullptr), nullptr);
    EXPECT_EQ(VQNetStartTiming(nullptr, nullptr), nullptr);
    EXPECT_EQ(VQNetAsyncCapture(m_conn, nullptr), nullptr);
    // The stops must accept both a null handle and a null address of a handle, and simply return.
    void* none = nullptr;
    VQNetStopGetPicture(&none);
    VQNetStopTiming(nullptr);
    VQNetStopCapture(&none);
}

// ---- thumbnails ----

struct Thumbs {
    std::mutex mutex;
    std::vector<std::string> results; // "status:md5-of-file" or "null"
    std::vector<std::string> paths;

    // Turns a result into text: the status alone when there is no path, such as "3", otherwise the
    // status and the file's digest, such as "5:" with the MD5. The file is read inside the
    // callback, so it has to be complete before the job reports it.
    static std::string Entry(int status, const char* path)
    {
        std::string s = std::to_string(status);
        if (path) {
            const std::string bytes = vqnettest::ReadFile(path);
            s += ":" + vqnettest::Md5Hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        }
        return s;
    }
    static void OnPlayback(const VQNetThumbnailResult* r, void* user)
    {
        auto* t = static_cast<Thumbs*>(user);
        std::lock_guard<std::mutex> lock(t->mutex);
        if (!r) {
            t->results.push_back("null");
            return;
        }
        t->results.push_back(Entry(r->status, r->path));
        if (r->path)
            t->paths.push_back(r->path);
    }
    static void OnChannel(const VQNetChannelThumbnailResult* r, void* user)
    {
        auto* t = static_cast<Thumbs*>(user);
        std::lock_guard<std::mutex> lock(t->mutex);
        if (!r) {
            t->results.push_back("null");
            return;
        }
        t->results.push_back(Entry(r->status, r->path));
        if (r->path)
            t->paths.push_back(r->path);
    }
    // The end is the null result, looked for in last place only. An empty list has not ended, and
    // a result arriving after the null would make this false again.
    bool Ended()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return !results.empty() && results.back() == "null";
    }
    std::string All()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::string s;
        for (const std::string& r : results)
            s += r + " ";
        return s;
    }
};

// Digests a source picture in the same way as Entry does a delivered one, so equal texts mean
// equal bytes.
std::string FileMd5(const std::string& path)
{
    const std::string bytes = vqnettest::ReadFile(path);
    return vqnettest::Md5Hex(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// `count` entries of `size` bytes whose ids (1, 2, ...) sit at `id_at`.
std::vector<std::uint8_t> ThumbEntries(int count, std::uint32_t size, std::size_t id_at)
{
    // Each entry starts with its own size, and the remaining bytes stay zero. With a size of 60
    // and `id_at` 28, the third entry begins at byte 120 and has its id, 3, at byte 148. `id_at` +
    // 4 must not exceed `size`, or the last id would be written past the list.
    std::vector<std::uint8_t> list(static_cast<std::size_t>(count) * size, 0);
    for (int i = 0; i < count; ++i) {
        vqnet::store_u32(list.data() + i * size, size);
        vqnet::store_u32(list.data() + i * size + id_at, static_cast<std::uint32_t>(i + 1));
    }
    return list;
}

class NetDevThumbnails : public NetDevPictures {
protected:
    // One note for each list the recorder was asked for, with the list's length and the sizes and
    // ids of its entries.
    std::vector<Json::Value> ThumbRequests() { return vqnettest::WireNotes(m_rec, "thumbnail request"); }
};

TEST_F(NetDevThumbnails, PlaybackThumbnailsAreTheRecordersPictures)
{
    const std::string jpg = Picture("jpg");
    const std::string png = Picture("png");
    ASSERT_FALSE(jpg.empty() || png.empty());
    Json::Value c;
    // The answers are keyed by entry id and cover each outcome: kind 1 is reported as status 5
    // with a .jpg file, kind 2 as 6 with a .png file, no picture as 3, and the kinds 7 and 0 as 1
    // without a file.
    Json::Value& a = c["thumbnails"]["answers"];
    a["1"]["path"] = jpg;
    a["1"]["kind"] = 1;
    a["2"]["none"] = true;
    a["3"]["path"] = png;
    a["3"]["kind"] = 2;
    a["4"]["path"] = jpg;
    a["4"]["kind"] = 7;
    a["5"]["path"] = jpg;
    a["5"]["kind"] = 0;
    Start(c);
    // 60-byte entries go out as 76-byte slots.
    const std::vector<std::uint8_t> list = ThumbEntries(5, 60, 28);
    Thumbs t;
    // Two levels that the test does not create itself, so the job has to make the whole path
    // before it can write a picture.
    const std::string folder = m_dir.file("thumbs/deeper");
    VQNetPlaybackThumbnailsParam p{};
    p.list = list.data();
    p.count = 5;
    p.callback = &Thumbs::OnPlayback;
    p.user_data = &t;
    p.folder = folder.c_str();
    void* h = VQNetStartGetPlaybackThumbnails(m_conn, &p);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return t.Ended(); }, 20000)) << t.All();
    VQNetStopGetPlaybackThumbnails(&h);
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(t.All(), "5:" + FileMd5(jpg) + " 3 6:" + FileMd5(png) + " 1 1 null ");
    ASSERT_EQ(t.paths.size(), 2u);
    // rfind with position 0 looks at the start only, so this checks that the file lies under the
    // requested folder.
    EXPECT_EQ(t.paths[0].rfind(folder + "/", 0), 0u);
    EXPECT_EQ(t.paths[0].substr(t.paths[0].size() - 4), ".jpg");
    EXPECT_EQ(t.paths[1].substr(t.paths[1].size() - 4), ".png");
    int status = -1;
    const std::string probe = vqtest::RunCapture(
        {"ffprobe", "-v", "error", "-show_entries", "stream=codec_name,width", "-of", "csv=p=0", t.paths[1]}, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(probe.substr(0, 6), "png,64");
    const std::vector<Json::Value> asked = ThumbRequests();
    ASSERT_EQ(asked.size(), 1u);
    // Five slots of 76 bytes make 380, although the caller's list was 300 bytes long. The id of
    // the fifth entry below shows that the list was read in steps of 60 and written in steps of
    // 76.
    EXPECT_EQ(asked[0]["length"].asInt(), 5 * 76);
    for (const Json::Value& size : asked[0]["sizes"])
        EXPECT_EQ(size.asInt(), 76);
    EXPECT_EQ(asked[0]["ids"][4].asInt(), 5);
}

TEST_F(NetDevThumbnails, APartAnswerIsAskedAgainForTheRestOnly)
{
    const std::string jpg = Picture("jpg");
    Json::Value c;
    for (const char* id : {"1", "2", "3", "4"}) {
        c["thumbnails"]["answers"][id]["path"] = jpg;
        c["thumbnails"]["answers"][id]["kind"] = 1;
    }
    // The recorder answers two entries of each request. The first request asks for 1 to 4 and gets
    // 1 and 2, so the second must ask for 3 and 4 only. The caller still sees four results and a
    // single null.
    c["thumbnails"]["answer_only"] = 2;
    Start(c);
    const std::vector<std::uint8_t> list = ThumbEntries(4, 76, 28);
    Thumbs t;
    const std::string folder = m_dir.file("part");
    VQNetPlaybackThumbnailsParam p{list.data(), 4, {}, &Thumbs::OnPlayback, &t, folder.c_str(), 0, {}};
    void* h = VQNetStartGetPlaybackThumbnails(m_conn, &p);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return t.Ended(); }, 20000)) << t.All();
    VQNetStopGetPlaybackThumbnails(&h);
    const std::string one = "5:" + FileMd5(jpg) + " ";
    EXPECT_EQ(t.All(), one + one + one + one + "null ");
    const std::vector<Json::Value> asked = ThumbRequests();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[1]["ids"].size(), 2u);
    EXPECT_EQ(asked[1]["ids"][0].asInt(), 3);
    EXPECT_EQ(asked[1]["ids"][1].asInt(), 4);
}

TEST_F(NetDevThumbnails, HostileAnswersAndRefusedLists)
{
    const std::string jpg = Picture("jpg");
    Json::Value c;
    c["thumbnails"]["answers"]["1"]["path"] = jpg;
    c["thumbnails"]["answers"]["1"]["kind"] = 1;
    c["thumbnails"]["mismatch"] = true;
    Start(c);
    const std::vector<std::uint8_t> list = ThumbEntries(1, 76, 28);
    Thumbs t;
    const std::string folder = m_dir.file("hostile");
    VQNetPlaybackThumbnailsParam p{list.data(), 1, {}, &Thumbs::OnPlayback, &t, folder.c_str(), 0, {}};
    void* h = VQNetStartGetPlaybackThumbnails(m_conn, &p);
    ASSERT_NE(h, nullptr);
    // A picture unlike its response record is skipped: asked three times, then the end.
    ASSERT_TRUE(WaitUntil([&] { return t.Ended(); }, 20000)) << t.All();
    VQNetStopGetPlaybackThumbnails(&h);
    EXPECT_EQ(t.All(), "null ");
    EXPECT_EQ(ThumbRequests().size(), 3u);

    // 80-byte entries, no callback, no user data, a folder text of 256 bytes: no handle.
    const std::vector<std::uint8_t> wide = ThumbEntries(3, 80, 28);
    p.list = wide.data();
    // From here each call breaks one condition and the next restores it before breaking another,
    // so every missing handle has a single cause. Keep that order when adding a case.
    p.count = 3;
    EXPECT_EQ(VQNetStartGetPlaybackThumbnails(m_conn, &p), nullptr);
    p.list = list.data();
    p.count = 1;
    p.callback = nullptr;
    EXPECT_EQ(VQNetStartGetPlaybackThumbnails(m_conn, &p), nullptr);
    p.callback = &Thumbs::OnPlayback;
    p.user_data = nullptr;
    EXPECT_EQ(VQNetStartGetPlaybackThumbnails(m_conn, &p), nullptr);
    p.user_data = &t;
    const std::string longFolder = m_dir.file(std::string(300, 'f'));
    p.folder = longFolder.c_str();
    EXPECT_EQ(VQNetStartGetPlaybackThumbnails(m_conn, &p), nullptr);
    p.count = 0;
    p.folder = folder.c_str();
    EXPECT_EQ(VQNetStartGetPlaybackThumbnails(m_conn, &p), nullptr);
    // Channel entries are 56 bytes in the accepted case, so 60 is too long here, although playback
    // lists take entries of that size.
    const std::vector<std::uint8_t> wideChannel = ThumbEntries(1, 60, 4);
    VQNetChannelThumbnailsParam q{wideChannel.data(), 1, {}, &Thumbs::OnChannel, &t, folder.c_str(), 0, {}};
    EXPECT_EQ(VQNetStartGetChannelThumbnails(m_conn, &q), nullptr);
}

TEST_F(NetDevThumbnails, ChannelThumbnailsEndWithTheEndPack)
{
    const std::string jpg = Picture("jpg");
    const std::string png = Picture("png");
    Json::Value c;
    c["thumbnails"]["answers"]["1"]["path"] = png;
    c["thumbnails"]["answers"]["1"]["kind"] = 2;
    c["thumbnails"]["answers"]["3"]["path"] = jpg;
    // An unfamiliar kind does not lose the picture here: entry 3 is still reported as status 5
    // with a file, whereas the playback job reports kind 7 as status 1 without one.
    c["thumbnails"]["answers"]["3"]["kind"] = 9;
    c["thumbnails"]["answers"]["4"]["path"] = jpg;
    c["thumbnails"]["answers"]["4"]["kind"] = 1;
    Start(c);
    // Entries 1 to 4; entry 2 has no picture; 3 and 4 may come in one millisecond and
    // still keep two files.
    const std::vector<std::uint8_t> list = ThumbEntries(4, 56, 4);
    Thumbs t;
    const std::string folder = m_dir.file("channels");
    VQNetChannelThumbnailsParam p{list.data(), 4, {}, &Thumbs::OnChannel, &t, folder.c_str(), 0, {}};
    void* h = VQNetStartGetChannelThumbnails(m_conn, &p);
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return t.Ended(); }, 20000)) << t.All();
    VQNetStopGetChannelThumbnails(&h);
    EXPECT_EQ(t.All(), "6:" + FileMd5(png) + " 3 5:" + FileMd5(jpg) + " 5:" + FileMd5(jpg) + " null ");
    ASSERT_EQ(t.paths.size(), 3u);
    EXPECT_NE(t.paths[1], t.paths[2]);
    // Entry 2 got no picture, yet the list is not sent a second time; the recorder's end pack
    // closes the job.
    EXPECT_EQ(ThumbRequests().size(), 1u);
    EXPECT_EQ(ThumbRequests()[0]["length"].asInt(), 4 * 56);
}

TEST(NetDevPicturesNoLogin, StopsReturnOnceTheWorkersEnded)
{
    vqtest::TempDir dir;
    ASSERT_TRUE(vqnettest::StartNetForHttp(dir));
    {
        // This connection is never started, so no job on it can get a login. The inner block
        // destroys it, along with the lists and sinks the jobs point to, before the library is
        // shut down below.
        vqnet::DevConnection conn;
        Calls calls;
        VQNetTimingParam t{&Calls::OnTiming, &calls, nullptr};
        std::uint8_t body[8] = {8};
        VQNetGetPictureParam g{body, &Calls::OnPicture, &Calls::OnMessage, &calls};
        QZKNetDevCaptureParam cap{};
        const std::vector<std::uint8_t> list = ThumbEntries(2, 76, 28);
        const std::vector<std::uint8_t> channels = ThumbEntries(2, 56, 4);
        Thumbs thumbs;
        const std::string folder = dir.file("never");
        VQNetPlaybackThumbnailsParam tp{list.data(), 2, {}, &Thumbs::OnPlayback, &thumbs, folder.c_str(), 0, {}};
        VQNetChannelThumbnailsParam cp{channels.data(), 2, {}, &Thumbs::OnChannel, &thumbs, folder.c_str(), 0, {}};
        for (int round = 0; round < 10; ++round) {
            void* a = VQNetStartTiming(&conn, &t);
            void* b = VQNetStartGetPicture(&conn, &g);
            void* c = VQNetAsyncCapture(&conn, &cap);
            void* d = VQNetStartGetPlaybackThumbnails(&conn, &tp);
            void* e = VQNetStartGetChannelThumbnails(&conn, &cp);
            ASSERT_TRUE(a && b && c && d && e);
            // Even rounds stop the jobs straight after their start. Odd rounds wait 20, 60, 100,
            // 140 and 180 ms first, so the stops also meet workers that have been waiting for a
            // while.
            if (round % 2)
                std::this_thread::sleep_for(std::chrono::milliseconds(round * 20));
            VQNetStopTiming(&a);
            VQNetStopGetPicture(&b);
            VQNetStopCapture(&c);
            VQNetStopGetPlaybackThumbnails(&d);
            VQNetStopGetChannelThumbnails(&e);
        }
        // Each timing job ended without a reply: (null) once each; each picture job 300.
        EXPECT_EQ(calls.bodies.size(), 10u);
        // Compares lengths only: ten messages of four characters make 40. Ten picture jobs were
        // started and stopped, so each accounts for one message.
        EXPECT_EQ(calls.Messages().size(), std::string("300 ").size() * 10);
    }
    vqnettest::StopNetForHttp();
}

} // namespace
