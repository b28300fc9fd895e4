// Answers a reader must refuse, from an HTTP-API recorder the caller logged in to over
// plain HTTP or over TLS, at every job that reads an HTTP answer: the login (its device
// information), the alarm poll, the capture, the preview's stream key, the record search,
// and the key fetches of a download and of a talk. The recorder streams a chunk
// extension, trailer fields or one header line until the client closes, chunks of one
// payload byte behind 60,000-byte extensions as fast as they are taken (no line and no
// payload ever passes its own bound: only the whole answer does), drips short header
// fields one byte into each field (a header that grows only between reads), or sends a
// bad Content-Length or a bad chunk line; each reader closes once its bound is passed or
// the framing is broken, soon and after little (the recorder counts what it could send,
// kernel buffers included, and how long it sent), logs the refusal once and ends as its
// job ends on a failed answer. Beside them an honest recorder that drips every answer in
// small chunks with extensions, slowly, is read whole by every reader.
#include <gtest/gtest.h>

#include <json/json.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "VQNet.h"
#include "dev_recorder_fixture.h"
#include "dev_stream_fixture.h"
#include "message_codes.h"
#include "net_http_fixture.h"
#include "net_test_util.h"
#include "search_calls.h"
#include "simrec_process.h"

namespace {

using vqnettest::WaitUntil;

// Far below what the recorder sends before it gives up on a client that goes on reading
// (its cap, 256 MiB): what a bounded reader takes (64 KiB) plus what the kernel buffers
// of the connection hold (the recorder keeps its send buffer small).
constexpr double kMostSentMib = 4;
// An answer that passes only its whole-answer bound: the largest of the readers (body 8 MiB,
// header 8 KiB, a buffer of 64 KiB and an eighth of the body: 9.1 MiB) and the buffers.
constexpr double kMostSentWholeMib = 13;
// Each endless answer ends this soon (the readers' own deadlines are 15 s and more).
constexpr double kMostSeconds = 8;

const char kDeviceInfo[] = "/API/Login/DeviceInfo/Get";
const char kAlarmPoll[] = "/API/AI/processAlarm/Get";
const char kScreenshot[] = "/API/screenshots/Get";
const char kStreamKey[] = "/API/Web/Get_Private_Key";
const char kMonthSearch[] = "/API/Playback/SearchMonth/Get";

struct Kind {
    const char* name;    // the recorder's endless kind
    const char* refusal; // the end of the library's refusal line
    double most_sent_mib = kMostSentMib;
};
const Kind kKinds[] = {
    {"chunk_extension", "answer refused: chunk line or trailer over"},
    {"extension_chunks", "answer refused: whole answer over", kMostSentWholeMib},
    {"trailer", "answer refused: chunk line or trailer over"},
    {"header_line", "answer refused: header over"},
    {"header_fields", "answer refused: header over"},
    {"bad_length", "answer refused: bad Content-Length"},
    {"bad_chunk", "answer refused: bad chunk"},
};

// The talk's messages, and its data calls that end it: (null, 0).
struct TalkCalls : vqnettest::MessageCodes {
    int ends = 0;

    // `user` is the MessageCodes the talk was given.
    static void OnData(const char* frame, unsigned, void* user)
    {
        auto* c = static_cast<TalkCalls*>(static_cast<vqnettest::MessageCodes*>(user));
        std::lock_guard<std::mutex> lock(c->mutex);
        if (!frame)
            ++c->ends;
    }
};

void OnPreviewData(void*, unsigned, void*) {}
// A download's messages, put with the codes it was given.
void OnDownload(int code, int, int, void* user)
{
    static_cast<vqnettest::MessageCodes*>(user)->Add(static_cast<unsigned>(code));
}

enum class Reader { login, alarm_poll, capture, stream_key, search, download, talk };

struct ReaderCase {
    const char* name;
    Reader reader;
    const char* target; // what the recorder answers without end
    bool tls = false;   // the login chose HTTPS
};

void PrintTo(const ReaderCase& c, std::ostream* os)
{
    *os << c.name;
}

class NetDevHostileAnswers : public vqnettest::DevRecorderTest<::testing::TestWithParam<ReaderCase>> {
protected:
    void StartRecorder(bool tls, const Json::Value& drip = Json::Value(), const Json::Value& extra = Json::Value())
    {
        Json::Value c = vqnettest::HttpOnlyRecorderConfig();
        if (tls) {
            c["cert"] = m_dir.file("localhost.pem");
            c["key"] = m_dir.file("localhost.key");
        }
        if (!drip.isNull())
            c["drip_chunked"] = drip;
        for (const std::string& k : extra.getMemberNames())
            c[k] = extra[k];
        Json::Value& rec = c["catalogue"]["recordings"];
        Json::Value r;
        r["channel"] = "CH1";
        r["start"] = "2024-01-02 03:04:05";
        r["end"] = "2024-01-02 03:14:05";
        r["record_type"] = 1;
        r["record_id"] = 11;
        r["size"] = 4096;
        rec.append(r);
        ASSERT_TRUE(m_rec.StartHttp(c));
    }

    void SetEndless(const char* target, const char* kind)
    {
        Json::Value set;
        set["set"]["endless"][target] = kind;
        ASSERT_TRUE(m_rec.Control(set));
    }

    void* StartLogin()
    {
        const VQNetConnectionParamV1 r = vqnettest::HttpConnectionRequest(m_rec, m_codes, GetParam().tls);
        return VQNetConnectionStartV1(&r);
    }
    // The device-information callback that ends a login: 151 over HTTP, 152 over HTTPS.
    unsigned LoggedIn() const { return GetParam().tls ? 152u : 151u; }

    // The recorder's endless answers logged since `offset` (moved on).
    std::vector<Json::Value> EndlessAnswers()
    {
        for (const Json::Value& e : m_rec.WireLogFrom(m_logOffset))
            if (e.isMember("endless"))
                m_endless.push_back(e);
        return m_endless;
    }

    // Runs the job of the case once, against an answer of `kind` that never ends, and
    // checks the end the caller sees.
    void RunJob(const ReaderCase& rc, const Kind& kind)
    {
        switch (rc.reader) {
        case Reader::login: {
            m_codes.Clear();
            m_conn = StartLogin();
            ASSERT_NE(m_conn, nullptr);
            ASSERT_TRUE(m_codes.Wait(3)) << m_codes.Text();
            EXPECT_EQ(m_codes.Count(LoggedIn()), 0) << m_codes.Text();
            VQNetConnectionStop(&m_conn);
            break;
        }
        case Reader::alarm_poll: {
            vqnettest::MessageCodes alarm;
            AlarmRequestInfo info{};
            info.message_callback = &vqnettest::MessageCodes::OnMessage;
            info.user_data = &alarm;
            void* poller = VQNetStartAlarmRequestInfo(m_conn, &info);
            ASSERT_NE(poller, nullptr);
            EXPECT_TRUE(alarm.Wait(VQNET_MSG_ALARM_CHANNEL_CLOSED)) << alarm.Text();
            VQNetStopAlarmRequestInfo(&poller);
            break;
        }
        case Reader::capture: {
            QZKNetDevCaptureParam cap{};
            cap.channel = 0;
            const std::string out = m_dir.file(std::string("capture_") + kind.name + ".png");
            std::snprintf(cap.path, sizeof cap.path, "%s", out.c_str());
            EXPECT_EQ(VQNetCapture(m_conn, &cap), 0);
            EXPECT_TRUE(vqnettest::ReadFile(out).empty());
            break;
        }
        case Reader::stream_key: {
            vqnettest::MessageCodes preview;
            VQNetPreviewParamV1 r{};
            r.stream_type = 1;
            r.data_callback = &OnPreviewData;
            r.message_callback = &vqnettest::MessageCodes::OnMessage;
            r.user_data = &preview;
            void* h = VQNetStartPreviewV1(m_conn, &r);
            ASSERT_NE(h, nullptr);
            WaitEndless();
            VQNetStopPreview(m_conn, &h);
            break;
        }
        case Reader::search:
            // The one end of a failed answer: an empty list.
            EXPECT_EQ(RunMonthSearch(), "list null 0");
            break;
        case Reader::download: {
            vqnettest::MessageCodes download;
            VQNetDownloadByTimeParam p{};
            p.channel = 0;
            p.stream_type = 4;
            p.begin_time = DateTime{2024, 1, 2, 3, 4, 5, 0};
            p.end_time = DateTime{2024, 1, 2, 3, 14, 5, 0};
            const std::string path = m_dir.file(std::string("download_") + kind.name + ".mp4");
            std::snprintf(p.path, sizeof p.path, "%s", path.c_str());
            p.file_count = 1;
            p.message_callback = &OnDownload;
            p.user_data = &download;
            void* h = VQNetStartDownloadByTime(m_conn, &p);
            ASSERT_NE(h, nullptr);
            WaitEndless();
            VQNetStopDownloadFile(&h);
            EXPECT_EQ(download.Count(VQNET_DOWNLOAD_MSG_COMPLETE), 0) << download.Text();
            break;
        }
        case Reader::talk: {
            TalkCalls talk;
            VQNetDualtalkParam p{};
            p.data_callback = &TalkCalls::OnData;
            p.message_callback = &vqnettest::MessageCodes::OnMessage;
            p.user_data = static_cast<vqnettest::MessageCodes*>(&talk);
            void* h = VQNetStartDualtalk(m_conn, &p);
            ASSERT_NE(h, nullptr);
            WaitEndless();
            VQNetStopDualtalk(&h);
            // The talk's one end: 350, then (null, 0).
            EXPECT_EQ(talk.Count(VQNET_MSG_DUALTALK_CLOSED), 1) << talk.Text();
            EXPECT_EQ(talk.ends, 1);
            break;
        }
        }
    }

    // The month search of January 2024, run to its one end: what it listed.
    std::string RunMonthSearch()
    {
        vqnettest::SearchCalls calls;
        VQNetQueryRecordFileByMonthParam r{};
        r.date[0] = 2024 & 0xFF;
        r.date[1] = 2024 >> 8;
        r.date[2] = 1;
        r.date[3] = 1;
        calls.Attach(r, false, true, true);
        void* h = VQNetAsyncQueryRecordFileByMonthV1(m_conn, &r);
        if (!h)
            return "no handle";
        EXPECT_TRUE(calls.WaitEnd());
        VQNetAsyncQueryRecordFileStopV1(m_conn, h);
        EXPECT_EQ(calls.Terminal(), 1);
        return calls.Summary();
    }

    // Waits until the recorder has ended an endless answer more than before this run.
    void WaitEndless()
    {
        const std::size_t had = m_endlessBefore;
        EXPECT_TRUE(WaitUntil([&] { return EndlessAnswers().size() > had; }, 20000));
    }

    vqnettest::MessageCodes m_codes;
    long long m_logOffset = 0;
    std::vector<Json::Value> m_endless;
    std::size_t m_endlessBefore = 0;
};

TEST_P(NetDevHostileAnswers, EachReaderClosesAtItsBoundAndEndsAsOnAFailedAnswer)
{
    const ReaderCase& rc = GetParam();
    StartRecorder(rc.tls);
    if (rc.reader != Reader::login) {
        m_conn = StartLogin();
        ASSERT_NE(m_conn, nullptr);
        ASSERT_TRUE(m_codes.Wait(LoggedIn())) << m_codes.Text();
    }
    const std::string log = m_dir.file("net.log");
    for (const Kind& kind : kKinds) {
        SCOPED_TRACE(kind.name);
        SetEndless(rc.target, kind.name);
        m_endlessBefore = EndlessAnswers().size();
        const int refused_before = vqnettest::CountIn(log, kind.refusal);
        RunJob(rc, kind);
        // Every endless answer of this run (a job may ask again) ended with the client's
        // close, after little.
        ASSERT_TRUE(WaitUntil([&] { return EndlessAnswers().size() > m_endlessBefore; }, 20000));
        const std::vector<Json::Value> answers = EndlessAnswers();
        for (std::size_t i = m_endlessBefore; i < answers.size(); ++i) {
            const Json::Value& e = answers[i];
            EXPECT_EQ(e["endless"].asString(), kind.name);
            EXPECT_TRUE(e["client_closed"].asBool()) << e;
            EXPECT_LT(e["sent"].asDouble() / (1024 * 1024), kind.most_sent_mib) << e;
            EXPECT_LT(e["seconds"].asDouble(), kMostSeconds) << e;
        }
        // One refusal line per answer refused, naming the bound or the fault (an answer the
        // job's stop cut short is not refused).
        const int answered = static_cast<int>(answers.size() - m_endlessBefore);
        const int refused = vqnettest::WaitCountIn(log, kind.refusal, refused_before + 1) - refused_before;
        EXPECT_GE(refused, 1);
        EXPECT_LE(refused, answered);
        Json::Value clear;
        clear["set"]["endless"] = Json::Value(Json::objectValue);
        ASSERT_TRUE(m_rec.Control(clear));
    }
}

// An honest recorder on a bad day: every answer of the login, the capture and the search
// chunked in chunks of 100 bytes, each line with a short extension, the JSON answers
// padded with blanks to 60,000 bytes (within every reader's own bound, which a padded
// answer must still pass), dripped with a pause after every 32 chunks. Each reader takes
// its answers whole and nothing is refused.
class NetDevHonestAnswers : public NetDevHostileAnswers {};

TEST_P(NetDevHonestAnswers, AnHonestRecorderDrippingSmallChunksIsReadWhole)
{
    const ReaderCase& rc = GetParam();
    Json::Value drip;
    drip["chunk"] = 100;
    drip["pad_to"] = 60000;
    drip["burst"] = 32;
    drip["pause_ms"] = 2;
    const std::string picture = m_dir.file("picture.bin");
    {
        std::FILE* f = std::fopen(picture.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        const std::string bytes(30000, '\x5a');
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    Json::Value c;
    c["screenshot_file"] = picture;
    StartRecorder(rc.tls, drip, c);
    m_conn = StartLogin();
    ASSERT_NE(m_conn, nullptr);
    ASSERT_TRUE(m_codes.Wait(LoggedIn())) << m_codes.Text();
    if (rc.reader == Reader::capture) {
        QZKNetDevCaptureParam cap{};
        const std::string out = m_dir.file("capture.bin");
        std::snprintf(cap.path, sizeof cap.path, "%s", out.c_str());
        EXPECT_EQ(VQNetCapture(m_conn, &cap), 1);
        EXPECT_EQ(vqnettest::ReadFile(out), vqnettest::ReadFile(picture));
    } else if (rc.reader == Reader::search) {
        EXPECT_NE(RunMonthSearch(), "list null 0");
    }
    EXPECT_EQ(vqnettest::CountIn(m_dir.file("net.log"), "answer refused"), 0);
    // The answers really came dripped, padded to their size.
    int dripped = 0;
    for (const Json::Value& e : m_rec.WireLog())
        if (e.isMember("dripped") && e["dripped"].asInt() >= 60000)
            ++dripped;
    EXPECT_GE(dripped, 2);
}

const ReaderCase kReaders[] = {
    {"login", Reader::login, kDeviceInfo},
    {"alarm_poll", Reader::alarm_poll, kAlarmPoll},
    {"capture", Reader::capture, kScreenshot},
    {"stream_key", Reader::stream_key, kStreamKey},
    {"search", Reader::search, kMonthSearch},
    {"download", Reader::download, kStreamKey},
    {"talk", Reader::talk, kStreamKey},
    {"https_login", Reader::login, kDeviceInfo, true},
    {"tls_alarm_poll", Reader::alarm_poll, kAlarmPoll, true},
    {"tls_capture", Reader::capture, kScreenshot, true},
    {"tls_stream_key", Reader::stream_key, kStreamKey, true},
    {"tls_search", Reader::search, kMonthSearch, true},
};

INSTANTIATE_TEST_SUITE_P(Readers, NetDevHostileAnswers, ::testing::ValuesIn(kReaders),
                         [](const ::testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.name); });

const ReaderCase kHonestReaders[] = {
    {"login", Reader::login, kDeviceInfo},
    {"capture", Reader::capture, kScreenshot},
    {"search", Reader::search, kMonthSearch},
    {"https_login", Reader::login, kDeviceInfo, true},
    {"tls_capture", Reader::capture, kScreenshot, true},
    {"tls_search", Reader::search, kMonthSearch, true},
};

INSTANTIATE_TEST_SUITE_P(Readers, NetDevHonestAnswers, ::testing::ValuesIn(kHonestReaders),
                         [](const ::testing::TestParamInfo<ReaderCase>& info) { return std::string(info.param.name); });

} // namespace
