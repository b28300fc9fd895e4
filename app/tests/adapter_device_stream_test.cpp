// The adapter's device operations end to end, on an X display, against the simulated
// recorder (a Python process that cuts its frames from ffmpeg-made media): the
// connection and its login reply, a live preview drawn in a native child view and read
// back from the screen against ffmpeg's decode of the same frame, a device record play
// fed on the play library's requests to its end, two-way talk in both directions with
// its one end event, the device's snapshot, and recorders that close during the streams
// or connections stopped under running streams. Every report reaches the test's window
// as the adapter's custom events, on the Qt main thread.
#include "adapter/QZKAdapter.h"
#include "adapter/QZKAdapterTypes.h"
#include "adapter/QZKWin.h"

#include "adapter_device_fixture.h"
#include "adapter_device_records.h"

#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "x_view_grab.h"

namespace {

using vqadaptertest::SeenEvent;
using vqdevicetest::CallTap;
using vqdevicetest::Notes;
using vqdevicetest::Until;
using vqdevicetest::Window;

constexpr int kWidth = 320;
constexpr int kHeight = 240;

// A moving test picture (so that each frame differs from the others), H.264 without
// B-frames, one key frame a second.
std::string MovingPicture()
{
    return vqtest::FfmpegFixture(
        "adapter_testsrc2_320x240.h264",
        {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25", "-t", "2", "-c:v", "libx264", "-pix_fmt", "yuv420p",
         "-bf", "0", "-g", "25", "-f", "h264"});
}

// Every picture ffmpeg decodes from `path`, in 24-bit RGB, in order.
std::vector<QImage> FfmpegPictures(const std::string& path, int width, int height)
{
    int status = -1;
    const std::string raw = vqtest::RunCapture(
        {"ffmpeg", "-v", "error", "-nostdin", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"}, &status);
    std::vector<QImage> out;
    const std::size_t one = static_cast<std::size_t>(width) * height * 3;
    if (status != 0)
        return out;
    for (std::size_t at = 0; at + one <= raw.size(); at += one)
        out.push_back(QImage(reinterpret_cast<const uchar*>(raw.data() + at), width, height, width * 3,
                             QImage::Format_RGB888)
                          .convertToFormat(QImage::Format_RGB32));
    return out;
}

// Mean absolute difference per colour channel of two pictures of one size (255: the
// sizes differ).
double MeanDifference(const QImage& a, const QImage& b)
{
    if (a.size() != b.size() || a.isNull())
        return 255.0;
    double sum = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q));
        }
    return sum / (3.0 * a.width() * a.height());
}

// A top-level window with a native child view of the picture's size, as a play window
// gives the play library.
class View {
public:
    View()
    {
        m_window.resize(kWidth, kHeight);
        m_view = new QWidget(&m_window);
        m_view->setAttribute(Qt::WA_NativeWindow);
        m_view->setAttribute(Qt::WA_PaintOnScreen);
        m_view->resize(kWidth, kHeight);
        m_window.show();
        vqadaptertest::PumpQueued();
    }
    QWidget* widget() { return m_view; }
    unsigned long id() const { return static_cast<unsigned long>(m_view->winId()); }

private:
    QWidget m_window;
    QWidget* m_view;
};

class AdapterDevice : public vqdevicetest::ConnectedTest {
protected:
    void SetUp() override
    {
        if (!vqtest::HaveProgram("ffmpeg"))
            GTEST_SKIP() << "ffmpeg is needed";
        m_tap = std::make_unique<CallTap>();
    }
    void TearDown() override
    {
        ConnectedTest::TearDown();
        m_tap.reset();
    }

    // The status events of one window's user pointer, in order.
    static std::vector<int> Messages(const Window& w, int type, const void* user)
    {
        std::vector<int> out;
        for (const SeenEvent& e : w.OfType(type))
            if (e.user == user)
                out.push_back(e.message);
        return out;
    }

    // A live preview, a record play and a talk at once, each with a window of its own.
    struct Streams {
        View previewView, playView;
        Window previewWindow, playWindow, talkWindow;
        int previewUser = 0, playUser = 0, talkUser = 0;
        _ZK_PREVIEW_* preview = nullptr;
        _ZK_PREVIEW_* play = nullptr;
        _ZK_DUALTALk_* talk = nullptr;
    };
    void StartStreams(Streams& s)
    {
        m_records.Preview(0, &s.previewUser, &s.previewWindow, 0);
        PlayPreviewParam previewWhere{s.previewView.widget(), nullptr, 0};
        s.preview = QZKAdapterStartPreview(m_handle, &m_records.preview, &previewWhere);
        ASSERT_NE(s.preview, nullptr);
        m_records.RecordPlay(&s.playUser, &s.playWindow);
        PlayPreviewParam playWhere{s.playView.widget(), nullptr, kZKPlayStartAtOnce};
        s.play = QZKAdapterStartNetRecordPlay(m_handle, &m_records.recordPlay, &playWhere);
        ASSERT_NE(s.play, nullptr);
        QZKUserParam talk{&s.talkWindow, &s.talkUser};
        s.talk = QZKAdapterStartDualtalk(m_handle, &talk);
        ASSERT_NE(s.talk, nullptr);
    }
    void StopStreams(Streams& s)
    {
        QZKAdapterStopDualtalk(m_handle, s.talk);
        QZKAdapterStopNetRecordPlay(m_handle, s.play, 0);
        QZKAdapterStopPreview(m_handle, s.preview);
    }

    std::unique_ptr<CallTap> m_tap;
};

// ---- connection ----

TEST_F(AdapterDevice, ConnectionPostsTheLoginAndGetDevInfoCopiesTheLoginReply)
{
    ASSERT_NO_FATAL_FAILURE(Connect(vqdevicetest::RecorderConfig(4)));
    for (const SeenEvent& e : m_window.OfType(kZKEventConnection)) {
        EXPECT_EQ(e.user, &m_connectionUser);
        EXPECT_TRUE(e.onMainThread);
    }
    // The recorder's login reply: 1232 bytes, "KZ" at 6, its login value at 160.
    std::vector<unsigned char> info(1232, 0xEE);
    EXPECT_EQ(QZKAdapterGetDevInfo(m_handle, reinterpret_cast<LoginRsp*>(info.data()), static_cast<int>(info.size())),
              0);
    EXPECT_EQ(info[6], 0x4B);
    EXPECT_EQ(info[7], 0x5A);
    std::uint32_t value = 0;
    std::memcpy(&value, info.data() + 160, 4);
    EXPECT_EQ(value, vqdevicetest::kLoginValue);
    // Without a login there is nothing to copy.
    Window other;
    int otherUser = 0;
    vqdevicetest::Records records;
    records.Connection("127.0.0.1", 1, &otherUser, &other);
    void* refused = QZKAdapterConnectionStart(0, &records.connection);
    ASSERT_NE(refused, nullptr) << "the handle comes back even when the login cannot succeed";
    std::vector<unsigned char> none(1232, 0);
    EXPECT_EQ(QZKAdapterGetDevInfo(refused, reinterpret_cast<LoginRsp*>(none.data()), 1232), 1);
    QZKAdapterConnectionStop(refused);
    EXPECT_TRUE(std::all_of(none.begin(), none.end(), [](unsigned char c) { return c == 0; }));
}

// ---- live preview ----

TEST_F(AdapterDevice, LivePreviewShowsTheRecordersPictureInTheView)
{
    const std::string picture = MovingPicture();
    ASSERT_FALSE(picture.empty());
    const std::vector<QImage> decoded = FfmpegPictures(picture, kWidth, kHeight);
    ASSERT_EQ(decoded.size(), 50u);
    Json::Value cfg = vqdevicetest::RecorderConfig(4);
    cfg["live"]["sources"].append(vqdevicetest::Source(picture, "h264"));
    cfg["live"]["interval_ms"] = 20;
    ASSERT_NO_FATAL_FAILURE(Connect(cfg));

    View view;
    Window previewWindow;
    int previewUser = 0;
    m_records.Preview(0, &previewUser, &previewWindow, 0);
    PlayPreviewParam where{view.widget(), nullptr, 0};
    _ZK_PREVIEW_* preview = QZKAdapterStartPreview(m_handle, &m_records.preview, &where);
    ASSERT_NE(preview, nullptr);
    ASSERT_NE(preview->playInstance, nullptr);
    EXPECT_EQ(preview->receiver, &previewWindow);
    EXPECT_EQ(preview->user, &previewUser);

    // Every frame the recorder sent went into the preview's play instance.
    ASSERT_TRUE(Until([&] { return !Notes(m_rec, "live end").empty(); }));
    ASSERT_TRUE(Until([&] { return m_tap->FrameCount(preview->playInstance) >= 50; }));
    EXPECT_EQ(Notes(m_rec, "live frame").size(), 50u);

    // The view shows the last frame once the play library drew it.
    const QImage last = decoded.back();
    QImage shown;
    double difference = 255;
    Until([&] {
        shown = vqapptest::GrabFirstChildView(view.id());
        difference = MeanDifference(shown, last);
        return difference < 6.0;
    });
    shown.save(QString::fromStdString(vqtest::FixtureDir() + "/adapter_preview_shown.png"));
    EXPECT_LT(difference, 6.0) << "the view against ffmpeg's decode of the last frame";
    EXPECT_LT(difference, MeanDifference(shown, decoded.front())) << "the last frame, not an earlier one";

    // The preview's statuses went to its own window, on the main thread.
    const std::vector<int> statuses = Messages(previewWindow, kZKEventPreviewStatus, &previewUser);
    ASSERT_GE(statuses.size(), 2u);
    EXPECT_EQ(statuses[0], 201);
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), 202), statuses.end());
    EXPECT_TRUE(previewWindow.AllOnMainThread());
    EXPECT_EQ(previewWindow.OfType(kZKEventPreviewStatus).size(), previewWindow.seen.size());

    RecordProperty("mean_difference", std::to_string(difference));
    QZKAdapterStopPreview(m_handle, preview);
}

// ---- device record play ----

// 400 frames at 100 a second: a recording that the recorder sends faster than it plays.
std::string LongRecording()
{
    return vqtest::FfmpegFixture(
        "adapter_testsrc2_320x240_100fps.h264",
        {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=100", "-t", "4", "-c:v", "libx264", "-pix_fmt",
         "yuv420p", "-bf", "0", "-g", "100", "-f", "h264"});
}

TEST_F(AdapterDevice, RecordPlayAsksForMoreThroughThePlayLibraryAndPlaysToItsEnd)
{
    const std::string recording = LongRecording();
    ASSERT_FALSE(recording.empty());
    Json::Value cfg = vqdevicetest::RecorderConfig(4);
    Json::Value source = vqdevicetest::Source(recording, "h264");
    source["rate"] = 100;
    cfg["playback"]["sources"].append(source);
    // More than the play library keeps waiting (200 frames) at once.
    cfg["playback"]["per_request"] = 250;
    ASSERT_NO_FATAL_FAILURE(Connect(cfg));

    View view;
    Window playWindow;
    int playUser = 0;
    m_records.RecordPlay(&playUser, &playWindow);
    PlayPreviewParam where{view.widget(), nullptr, kZKPlayStartAtOnce};
    _ZK_PREVIEW_* play = QZKAdapterStartNetRecordPlay(m_handle, &m_records.recordPlay, &where);
    ASSERT_NE(play, nullptr);
    ASSERT_NE(play->playInstance, nullptr);
    ASSERT_NE(play->netHandle, nullptr);

    // The recording's end reaches the play instance, and the play library reports it.
    auto ended = [&] {
        const auto frames = m_tap->Frames(play->playInstance);
        return std::any_of(frames.begin(), frames.end(), [](const CallTap::Frame& f) { return f.null; });
    };
    ASSERT_TRUE(Until(ended)) << m_tap->FrameCount(play->playInstance) << " frames, "
                              << Notes(m_rec, "playback request").size() << " requests, "
                              << m_tap->MoreDataAsked().size() << " asked";
    EXPECT_TRUE(Until([&] { return playWindow.Count(kZKEventPlayStatus, 11) == 1; })) << "end of stream (1005, 11)";
    EXPECT_EQ(Notes(m_rec, "playback frame").size(), 400u);

    // The first batch overflowed the play library's queue: a frame was refused, the
    // library held the stream, and the play library's status 1 asked for more once its
    // queue was low again; the recorder saw that request as main 122, sub 121.
    const auto frames = m_tap->Frames(play->playInstance);
    EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [](const CallTap::Frame& f) { return f.answer == -1; }));
    const auto asked = m_tap->MoreDataAsked();
    ASSERT_FALSE(asked.empty()) << "status 1 asked for more";
    EXPECT_TRUE(std::all_of(asked.begin(), asked.end(), [&](void* h) { return h == play->netHandle; }));
    std::vector<std::string> flow;
    for (const Json::Value& e : m_rec.WireLog()) {
        const std::string note = e["note"].asString();
        if (note == "playback request" || note == "playback hold")
            flow.push_back(note);
    }
    const auto hold = std::find(flow.begin(), flow.end(), "playback hold");
    ASSERT_NE(hold, flow.end()) << "the refused frame held the stream";
    EXPECT_NE(std::find(hold, flow.end(), "playback request"), flow.end()) << "a request after the hold";
    const auto requests = vqdevicetest::Received(m_rec, 122);
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [](const Json::Value& e) { return e["sub"].asInt() == 121; }));

    // The record play's opening reached the connection's window as 1016 with 303; the
    // play's own statuses went to the play's window.
    EXPECT_TRUE(Until([&] { return m_window.Count(kZKEventRecordPlayStatus, 303) == 1; }));
    for (const SeenEvent& e : m_window.OfType(kZKEventRecordPlayStatus))
        EXPECT_EQ(e.user, &m_connectionUser);
    for (const SeenEvent& e : playWindow.seen) {
        EXPECT_EQ(e.type, kZKEventPlayStatus);
        EXPECT_EQ(e.user, &playUser);
        EXPECT_NE(e.message, 1) << "status 1 posts nothing";
    }

    QZKAdapterStopNetRecordPlay(m_handle, play, 0);
}

// ---- talk ----

TEST_F(AdapterDevice, TalkCarriesSoundBothWaysAndEndsOnce)
{
    Json::Value cfg = vqdevicetest::RecorderConfig(4);
    cfg["talk"] = Json::Value(Json::objectValue); // echoes every talk frame
    ASSERT_NO_FATAL_FAILURE(Connect(cfg));

    Window talkWindow;
    int talkUser = 0;
    QZKUserParam param{&talkWindow, &talkUser};
    _ZK_DUALTALk_* talk = QZKAdapterStartDualtalk(m_handle, &param);
    ASSERT_NE(talk, nullptr);
    ASSERT_NE(talk->playInstance, nullptr);
    ASSERT_NE(talk->netHandle, nullptr);

    // The talk instance's microphone frames go to the device (once it accepted the talk),
    // the device's echoes come back into the talk instance.
    ASSERT_TRUE(Until([&] { return Notes(m_rec, "talk frame").size() >= 10; })) << "microphone frames at the device";
    ASSERT_TRUE(Until([&] { return m_tap->FrameCount(talk->playInstance) >= 10; })) << "echoes at the talk instance";
    const auto sent = m_tap->SentToDevice();
    std::vector<std::string> taken;
    for (const auto& s : sent) {
        EXPECT_EQ(s.talk, talk->netHandle);
        if (s.answer == 1)
            taken.push_back(vqdevicetest::Hex(s.bytes.constData(), static_cast<std::size_t>(s.bytes.size())));
    }
    // The device received what the talk took, in order and byte for byte.
    ASSERT_TRUE(Until([&] { return Notes(m_rec, "talk frame").size() >= taken.size(); }));
    const auto atDevice = Notes(m_rec, "talk frame");
    for (std::size_t i = 0; i < taken.size(); ++i)
        EXPECT_EQ(atDevice[i]["header"].asString() + atDevice[i]["payload"].asString(), taken[i]) << i;
    // Its echoes came back into the talk instance, byte for byte, and were taken.
    const auto echoes = m_tap->Frames(talk->playInstance);
    ASSERT_LE(echoes.size(), atDevice.size());
    for (std::size_t i = 0; i < echoes.size(); ++i) {
        const std::string hex =
            vqdevicetest::Hex(echoes[i].bytes.constData(), static_cast<std::size_t>(echoes[i].bytes.size()));
        EXPECT_EQ(hex, atDevice[i]["header"].asString() + atDevice[i]["payload"].asString()) << i;
        EXPECT_EQ(echoes[i].answer, 0) << i;
    }
    EXPECT_TRUE(talkWindow.OfType(kZKEventTalkStatus).empty()) << "no end while the talk runs";

    QZKAdapterStopDualtalk(m_handle, talk);
    EXPECT_TRUE(Until([&] { return talkWindow.Count(kZKEventTalkStatus, 350) == 1; }));
    vqdevicetest::PumpFor(300);
    const auto ends = talkWindow.OfType(kZKEventTalkStatus);
    ASSERT_EQ(ends.size(), 1u) << "one end";
    EXPECT_EQ(ends[0].message, 350);
    EXPECT_EQ(ends[0].user, &talkUser);
    EXPECT_TRUE(talkWindow.AllOnMainThread());
}

// ---- snapshot on the device ----

TEST_F(AdapterDevice, NetCaptureWritesTheRecordersPicture)
{
    const std::string jpeg = vqtest::FfmpegFixture(
        "adapter_capture_320x240.jpg",
        {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=1", "-frames:v", "1", "-f", "image2", "-c:v", "mjpeg"});
    ASSERT_FALSE(jpeg.empty());
    std::ifstream in(jpeg, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 1000u);
    Json::Value cfg = vqdevicetest::RecorderConfig(4);
    cfg["handlers"]["306"]["picture_hex"] = vqdevicetest::Hex(bytes.data(), bytes.size());
    ASSERT_NO_FATAL_FAILURE(Connect(cfg));

    vqtest::TempDir dir;
    const std::string path = dir.file("device.jpg");
    QZKNetDevCaptureParam capture;
    std::memset(&capture, 0, sizeof capture);
    capture.channel = 1;
    std::snprintf(capture.path, sizeof capture.path, "%s", path.c_str());
    EXPECT_EQ(QZKAdapterCapture(m_handle, &capture, 0, 0), 0);
    std::ifstream written(path, std::ios::binary);
    const std::string got((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, bytes) << "the recorder's picture, byte for byte";
    const QImage image(QString::fromStdString(path));
    EXPECT_EQ(image.size(), QSize(kWidth, kHeight));
    const auto asked = vqdevicetest::Received(m_rec, 306);
    ASSERT_EQ(asked.size(), 1u);
    // The request: its size, the login value, the channel.
    EXPECT_EQ(vqdevicetest::BodyHex(asked[0]).substr(0, 24),
              "14000000" + vqdevicetest::Hex(&vqdevicetest::kLoginValue, 4) + "01000000");

    // A picture the device refuses: nothing written, 1.
    Json::Value refuse;
    refuse["set"]["handlers"]["306"]["ack"] = 50;
    ASSERT_TRUE(m_rec.Control(refuse));
    const std::string refusedPath = dir.file("refused.jpg");
    std::snprintf(capture.path, sizeof capture.path, "%s", refusedPath.c_str());
    EXPECT_EQ(QZKAdapterCapture(m_handle, &capture, 0, 0), 1);
    EXPECT_FALSE(std::ifstream(refusedPath).good());
}

// ---- a recorder that goes away, a connection stopped under its streams ----

TEST_F(AdapterDevice, RecorderClosingThePreviewRecordPlayAndTalkStreams)
{
    const std::string picture = MovingPicture();
    ASSERT_FALSE(picture.empty());
    Json::Value cfg = vqdevicetest::RecorderConfig(4);
    // The live stream closes after its frames; the record play's first stream after 30
    // frames (the library opens it again); the talk after 5 frames.
    cfg["live"]["sources"].append(vqdevicetest::Source(picture, "h264"));
    cfg["live"]["interval_ms"] = 20;
    cfg["live"]["hold"] = false;
    cfg["playback"]["sources"].append(vqdevicetest::Source(picture, "h264"));
    cfg["playback"]["per_request"] = 50;
    cfg["playback"]["drop_after"] = 30;
    cfg["talk"]["close_after"] = 5;
    ASSERT_NO_FATAL_FAILURE(Connect(cfg));

    Streams streams;
    ASSERT_NO_FATAL_FAILURE(StartStreams(streams));
    Window& previewWindow = streams.previewWindow;
    Window& playWindow = streams.playWindow;
    Window& talkWindow = streams.talkWindow;
    int& previewUser = streams.previewUser;
    _ZK_PREVIEW_* preview = streams.preview;

    EXPECT_TRUE(Until([&] { return previewWindow.Count(kZKEventPreviewStatus, 204) == 1; }))
        << "the preview's stream closed (204): "
        << ::testing::PrintToString(Messages(previewWindow, kZKEventPreviewStatus, &previewUser));
    EXPECT_TRUE(Until([&] { return talkWindow.Count(kZKEventTalkStatus, 350) == 1; })) << "the talk's end";
    EXPECT_TRUE(Until([&] { return Notes(m_rec, "playback open").size() >= 2; })) << "the record play opened again";
    for (const SeenEvent& e : previewWindow.OfType(kZKEventPreviewStatus))
        EXPECT_EQ(e.user, &previewUser);
    EXPECT_EQ(Notes(m_rec, "live frame").size(), 50u);
    EXPECT_EQ(m_tap->FrameCount(preview->playInstance), 50u);

    StopStreams(streams);
    vqdevicetest::PumpFor(300);
    EXPECT_EQ(talkWindow.OfType(kZKEventTalkStatus).size(), 1u) << "one end, also after the stop";
    EXPECT_TRUE(previewWindow.AllOnMainThread() && talkWindow.AllOnMainThread() && playWindow.AllOnMainThread());
    EXPECT_EQ(m_window.Count(kZKEventConnection, 3), 0) << "the connection itself stayed";
}

TEST_F(AdapterDevice, RecorderProcessEndingUnderItsStreams)
{
    const std::string picture = MovingPicture();
    ASSERT_FALSE(picture.empty());
    Json::Value cfg = vqdevicetest::RecorderConfig(4);
    cfg["live"]["sources"].append(vqdevicetest::Source(picture, "h264"));
    cfg["live"]["interval_ms"] = 40;
    cfg["live"]["repeat"] = 100;
    cfg["playback"]["sources"].append(vqdevicetest::Source(picture, "h264"));
    cfg["playback"]["per_request"] = 20;
    cfg["talk"] = Json::Value(Json::objectValue);
    ASSERT_NO_FATAL_FAILURE(Connect(cfg));

    Streams streams;
    ASSERT_NO_FATAL_FAILURE(StartStreams(streams));
    Window& talkWindow = streams.talkWindow;
    ASSERT_TRUE(Until([&] {
        return m_tap->FrameCount(streams.preview->playInstance) >= 5 &&
               m_tap->FrameCount(streams.play->playInstance) >= 5 && m_tap->FrameCount(streams.talk->playInstance) >= 3;
    }));

    // Every connection to the recorder closes at once: the login connection reports its
    // loss (1000 with 3), the talk ends once. The network library passes no stream status
    // through a connection that is no longer logged in, so the preview reports no 204.
    m_rec.Stop();
    EXPECT_TRUE(Until([&] { return m_window.Count(kZKEventConnection, 3) >= 1; })) << "the connection's loss";
    EXPECT_TRUE(Until([&] { return talkWindow.Count(kZKEventTalkStatus, 350) == 1; })) << "the talk's end";
    StopStreams(streams);
    vqdevicetest::PumpFor(300);
    EXPECT_EQ(talkWindow.OfType(kZKEventTalkStatus).size(), 1u) << "one end, also after the stop";
    EXPECT_TRUE(streams.previewWindow.AllOnMainThread() && streams.playWindow.AllOnMainThread() &&
                talkWindow.AllOnMainThread());
}

TEST_F(AdapterDevice, ConnectionStoppedUnderItsPreviewAndTalk)
{
    const std::string picture = MovingPicture();
    ASSERT_FALSE(picture.empty());
    Json::Value cfg = vqdevicetest::RecorderConfig(4);
    cfg["live"]["sources"].append(vqdevicetest::Source(picture, "h264"));
    cfg["live"]["interval_ms"] = 20;
    cfg["live"]["repeat"] = 100;
    cfg["talk"] = Json::Value(Json::objectValue);
    ASSERT_NO_FATAL_FAILURE(Connect(cfg));

    View view;
    Window streamWindow;
    int previewUser = 0, talkUser = 0;
    m_records.Preview(0, &previewUser, &streamWindow, 0);
    PlayPreviewParam where{view.widget(), nullptr, 0};
    _ZK_PREVIEW_* preview = QZKAdapterStartPreview(m_handle, &m_records.preview, &where);
    ASSERT_NE(preview, nullptr);
    QZKUserParam talkParam{&streamWindow, &talkUser};
    _ZK_DUALTALk_* talk = QZKAdapterStartDualtalk(m_handle, &talkParam);
    ASSERT_NE(talk, nullptr);
    void* previewPlay = preview->playInstance;
    void* talkPlay = talk->playInstance;
    ASSERT_TRUE(Until([&] { return m_tap->FrameCount(previewPlay) >= 5 && m_tap->FrameCount(talkPlay) >= 3; }));

    // The connection goes first, its streams still running: the network library ends
    // them with it (the talk with its one end), and the talk's microphone, still running,
    // finds the device's talk refusing its frames.
    QZKAdapterConnectionStop(m_handle);
    m_handle = nullptr;
    const std::size_t previewFrames = m_tap->FrameCount(previewPlay);
    const std::size_t talkFrames = m_tap->FrameCount(talkPlay);
    const std::size_t sentBefore = m_tap->SentToDevice().size();
    EXPECT_TRUE(Until([&] { return streamWindow.Count(kZKEventTalkStatus, 350) == 1; }));
    EXPECT_TRUE(Until([&] { return m_tap->SentToDevice().size() > sentBefore + 2; })) << "the microphone runs on";
    const auto sent = m_tap->SentToDevice();
    for (std::size_t i = sentBefore + 1; i < sent.size(); ++i)
        EXPECT_EQ(sent[i].answer, 0) << "refused after the connection's stop";
    EXPECT_EQ(m_tap->FrameCount(previewPlay), previewFrames) << "no preview frame after the stop";
    EXPECT_EQ(m_tap->FrameCount(talkPlay), talkFrames) << "no talk frame after the stop";

    // The window stops its streams afterwards, as it would without the connection: the
    // contexts are freed, and nothing of the ended jobs reaches them later.
    QZKWin window;
    window.StopDualtalk(nullptr, talk);
    window.StopPreview(nullptr, preview);
    vqdevicetest::PumpFor(500);
    EXPECT_EQ(streamWindow.Count(kZKEventTalkStatus, 350), 1);
    EXPECT_TRUE(streamWindow.AllOnMainThread());
}

} // namespace
