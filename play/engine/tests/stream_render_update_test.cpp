// The render part of the stream player: pictures handed to the renderer, to a picture
// callback (as BMP files that ffmpeg reads) or to a render callback; fisheye and size
// reports; the placeholder made from a BMP; settings kept while the view is lost.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "stream/NetStreamPlay.h"
#include "stream/StreamRender.h"
#include "media_fixture.h"
#include "platform/vq_offscreen.h"

namespace {

// An I420 picture of one colour (Y, U, V), with the frame header filled in.
__VQ_PICTURE_S__* SolidPicture(int width, int height, uint8_t y, uint8_t u, uint8_t v, uint16_t pictureFlags = 0)
{
    VQFrameHead head{};
    std::memcpy(head.Magic, "ZKFm", 4);
    head.FrameType = VQ_FRAME_I;
    head.Channel = 3;
    head.VideoHead.Width = static_cast<uint16_t>(width);
    head.VideoHead.Height = static_cast<uint16_t>(height);
    head.VideoHead.PictureFlags = pictureFlags;
    // The caller owns the picture and releases it with `ZKFreePicture`.
    __VQ_PICTURE_S__* p = vq::AllocPicture(head, width, height);
    // Chroma sizes round up so that odd pictures keep their last column and row: 5 x 4 gives 3 x
    // 2. The fills below treat each plane as one run of bytes without gaps between rows.
    const int cw = (width + 1) / 2, ch = (height + 1) / 2;
    std::memset(p->dec.plane0, y, static_cast<size_t>(width) * height);
    std::memset(p->dec.plane1, u, static_cast<size_t>(cw) * ch);
    std::memset(p->dec.plane2, v, static_cast<size_t>(cw) * ch);
    return p;
}

// Collects what the callbacks deliver, reached through their `user` pointer. There is no lock: the
// tests read it straight after `Update` returns and count on the callbacks having run by then.
struct Received {
    std::vector<unsigned> messages;
    std::vector<std::string> frameInfo;
    std::vector<std::vector<uint8_t>> bmps;
    std::vector<uint64_t> times;
};

void OnMessage(unsigned message, void* user)
{
    static_cast<Received*>(user)->messages.push_back(message);
}

void OnFrameInfo(const char* json, void* user)
{
    static_cast<Received*>(user)->frameInfo.emplace_back(json);
}

// Copies the image out of the record, so the checks made later do not depend on the record's
// buffer after the callback has returned.
void OnPicture(const VQPlayPictureRecord* record, void* user)
{
    auto* got = static_cast<Received*>(user);
    got->bmps.emplace_back(record->bmp, record->bmp + record->size);
    got->times.push_back(record->timeUs);
}

// Reads a little-endian number byte by byte, whatever the alignment. The top byte is widened to
// unsigned first because shifting it as an int could reach the sign bit. The caller makes sure
// that `at + 3` is inside the vector.
uint32_t U32(const std::vector<uint8_t>& b, size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// A file that cannot be opened gives an empty vector, so callers check the size before reading
// fields.
std::vector<uint8_t> ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The stream is closed when the function returns, so another program started afterwards reads the
// whole file.
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(StreamRenderUpdate, FisheyeMessagesAndFrameInfoOncePerSize)
{
    vq::VideoRenderWrapper render(0);
    Received got;
    render.SetMessageCallback(OnMessage, &got);
    render.SetFrameInfoCallback(OnFrameInfo, &got);
    struct Step {
        int w, h;
        uint16_t flags;
        bool real;
    };
    // Bit 13 of the picture flags marks fisheye. Step 3 sets it and sends ON, step 4 repeats it
    // silently, step 5 clears it and sends OFF; the first picture, with the bit clear, sends
    // nothing. Sizes are reported at steps 1 and 7. If the placeholder at step 6 were remembered
    // as the last size, step 7 would stay silent and the second report would be missing.
    const Step steps[] = {
        {1920, 1080, 0, true}, {1920, 1080, 0, true}, {1920, 1080, 1u << 13, true}, {1920, 1080, 1u << 13, true},
        {1920, 1080, 0, true}, {640, 480, 0, false}, // the placeholder is not reported
        {640, 480, 0, true},   {640, 480, 0, true},
    };
    for (const Step& s : steps) {
        // `Update` does not take the picture over: it is still read after the call and then freed
        // here.
        __VQ_PICTURE_S__* p = SolidPicture(s.w, s.h, 16, 128, 128, s.flags);
        EXPECT_EQ(render.Update(p, s.real), 0);
        EXPECT_EQ(p->dec.channel, 3); // the frame's channel goes into the description
        ZKFreePicture(p);
    }
    EXPECT_EQ(got.messages, (std::vector<unsigned>{VQPLAY_MSG_FISHEYE_ON, VQPLAY_MSG_FISHEYE_OFF}));
    EXPECT_EQ(got.frameInfo, (std::vector<std::string>{"{\"frame_info\":{\"width\":1920,\"height\":1080}}",
                                                        "{\"frame_info\":{\"width\":640,\"height\":480}}"}));
}

// `result` is what the callback will answer. `lastReal` starts at -1, so a 0 seen afterwards must
// have come from a call.
struct RenderCallbackState {
    int result = 0;
    int calls = 0;
    int lastReal = -1;
};

int OnRender(void*, void* user, int real)
{
    auto* s = static_cast<RenderCallbackState*>(user);
    ++s->calls;
    s->lastReal = real;
    return s->result;
}

TEST(StreamRenderUpdate, RenderCallbackDecides)
{
    vq::VideoRenderWrapper render(0);
    RenderCallbackState state;
    render.SetRenderCallback(OnRender, &state);
    __VQ_PICTURE_S__* p = SolidPicture(32, 32, 16, 128, 128);
    // Answers 0 and 1 pass through `Update` unchanged, and other values, here 7 and -1, come back
    // as -2.
    for (auto [answer, expected] : std::vector<std::pair<int, int>>{{0, 0}, {1, 1}, {7, -2}, {-1, -2}}) {
        state.result = answer;
        EXPECT_EQ(render.Update(p, false), expected) << answer;
    }
    // One call for each answer: an answer turned into -2 does not keep the callback from being
    // asked again.
    EXPECT_EQ(state.calls, 4);
    EXPECT_EQ(state.lastReal, 0);
    ZKFreePicture(p);
}

TEST(StreamRenderUpdate, PictureCallbackGetsABmpThatFfmpegReads)
{
    if (!vqtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "no ffmpeg";
    vq::VideoRenderWrapper render(0);
    Received got;
    // No placeholder image is given, only the callback and its user pointer.
    PictureCallbackParam param{OnPicture, &got, nullptr, 0};
    ASSERT_EQ(render.RegisterPictureCallback(&param), 0);
    EXPECT_TRUE(render.HasWindow()); // the marker makes the instance decode
    // Odd width: rows of 15 bytes padded to 16. Full white (Y 235 limited range).
    __VQ_PICTURE_S__* p = SolidPicture(5, 4, 235, 128, 128);
    // The frame's time must arrive unchanged as the record's `timeUs`.
    p->head.Time = 1700000000123456ULL;
    EXPECT_EQ(render.Update(p, true), 0);
    ZKFreePicture(p);
    ASSERT_EQ(got.bmps.size(), 1u);
    EXPECT_EQ(got.times[0], 1700000000123456ULL);
    const std::vector<uint8_t>& bmp = got.bmps[0];
    // 24 bits a pixel: 5 pixels are 15 bytes, padded to 16, and 4 rows make 64, so with the 54
    // header bytes the file has 118.
    ASSERT_EQ(bmp.size(), 54u + 16 * 4);
    EXPECT_EQ(bmp[0], 'B');
    EXPECT_EQ(bmp[1], 'M');
    // The fields read here are the file size at 2, the start of the pixels at 10, the width at 18
    // and the height at 22. The height is signed; -4 means four rows stored from the top down.
    EXPECT_EQ(U32(bmp, 2), bmp.size());
    EXPECT_EQ(U32(bmp, 10), 54u);
    EXPECT_EQ(U32(bmp, 18), 5u);
    EXPECT_EQ(static_cast<int32_t>(U32(bmp, 22)), -4);

    vqtest::TempDir dir;
    const std::string path = dir.path() + "/pic.bmp";
    WriteFile(path, bmp);
    // Starts as a failure, so the check below passes only when a status of 0 was really written.
    int status = -1;
    // ffmpeg acts as an independent reader of the file. Its rgb24 output has no row padding, so 5
    // x 4 pixels give 60 bytes.
    const std::string raw =
        vqtest::RunCapture({"ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"}, &status);
    ASSERT_EQ(status, 0);
    ASSERT_EQ(raw.size(), 5u * 4 * 3);
    // A little below 255, leaving room for rounding in the colour conversions.
    for (unsigned char c : raw)
        EXPECT_GE(c, 250);
}

TEST(StreamRenderUpdate, PlaceholderFromBmpLeavesTheCallersImageAlone)
{
    if (!vqtest::HaveProgram("ffmpeg"))
        GTEST_SKIP() << "no ffmpeg";
    vqtest::TempDir dir;
    const std::string path = dir.path() + "/logo.bmp";
    int status = -1;
    // 6 x 4 red: ffmpeg writes bottom-up rows padded to 4 bytes.
    vqtest::RunCapture({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "color=c=red:s=6x4", "-frames:v", "1", "-pix_fmt",
                        "bgr24", "-y", path},
                       &status);
    ASSERT_EQ(status, 0);
    std::vector<uint8_t> image = ReadFile(path);
    ASSERT_GT(image.size(), 54u);
    // The first half of the test depends on a bottom-up image, which a positive height means; with
    // a top-down one it would only repeat the second half.
    ASSERT_GT(static_cast<int32_t>(U32(image, 22)), 0);
    // Kept to show that registering the image changes nothing in the caller's buffer.
    const std::vector<uint8_t> before = image;

    vq::VideoRenderWrapper render(0);
    Received got;
    PictureCallbackParam param{OnPicture, &got, image.data(), static_cast<int>(image.size())};
    render.RegisterPictureCallback(&param);
    EXPECT_EQ(image, before);
    __VQ_PICTURE_S__* ph = render.Placeholder();
    ASSERT_NE(ph, nullptr);
    EXPECT_EQ(ph->dec.width, 6);
    EXPECT_EQ(ph->dec.height, 4);
    EXPECT_EQ(ph->dec.placeholder, 1);
    EXPECT_EQ(ph->dec.libraryPicture, 1);
    EXPECT_EQ(std::memcmp(ph->head.Magic, "ZKFm", 4), 0);
    EXPECT_EQ(ph->head.VideoHead.FrameRate, 25);
    // Red in BT.601 limited range: Y 81, U 90, V 240.
    EXPECT_NEAR(ph->dec.plane0[0], 81, 3);
    EXPECT_NEAR(ph->dec.plane1[0], 90, 3);
    EXPECT_NEAR(ph->dec.plane2[0], 240, 3);

    // The same image top-down (negative height) is used as it is and not rewritten.
    std::vector<uint8_t> topDown = before;
    // Only the sign of the height changes, not the order of the stored rows; in an image of one
    // colour that makes no visible difference.
    const int32_t negative = -4;
    std::memcpy(&topDown[22], &negative, 4);
    const std::vector<uint8_t> topDownBefore = topDown;
    param.bmp = topDown.data();
    param.bmpSize = static_cast<int>(topDown.size());
    // Registering again sets the placeholder anew, so the checks below ask for it again and no
    // longer use `ph`.
    render.RegisterPictureCallback(&param);
    EXPECT_EQ(topDown, topDownBefore);
    ASSERT_NE(render.Placeholder(), nullptr);
    EXPECT_EQ(render.Placeholder()->dec.height, 4);
}

TEST(StreamRenderUpdate, BadPlaceholderImagesAreRefusedButTheCallbackRegistered)
{
    // A 2 x 2 image of 24 bits: rows of 8 bytes.
    std::vector<uint8_t> good(54 + 16, 0);
    // Only the low byte of each little-endian field is set, as the rest is already zero: pixels
    // start at 54, the info header has 40 bytes, width and height are 2, with 1 plane and 24 bits.
    // Two rows of 6 bytes padded to 8 bring the file to 70 bytes.
    good[0] = 'B';
    good[1] = 'M';
    good[10] = 54;
    good[14] = 40;
    good[18] = 2;
    good[22] = 2;
    good[26] = 1;
    good[28] = 24;
    // One variation of the good image: the byte at `at` is replaced by `value`, and `size` is the
    // length told to the wrapper. The buffer itself keeps its 70 bytes.
    struct Bad {
        const char* name;
        size_t at;
        uint8_t value;
        int size;
    };
    // The first row writes 'B' over 'B' and so changes nothing; it proves that the base image is
    // accepted and that each refusal comes from its row's one change. Size 69 is a single byte
    // short of the last row, and a pixel offset of 200 lies past the 70 bytes.
    const Bad cases[] = {
        {"accepted", 0, 'B', 70},
        {"shorter than its rows", 0, 'B', 69},
        {"shorter than a header", 0, 'B', 40},
        {"32 bits", 28, 32, 70},
        {"compressed", 30, 1, 70},
        {"no planes", 26, 0, 70},
        {"zero width", 18, 0, 70},
        {"not BM", 0, 'X', 70},
        {"pixels beyond the end", 10, 200, 70},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> image = good;
        image[c.at] = c.value;
        const std::vector<uint8_t> before = image;
        vq::VideoRenderWrapper render(0);
        Received got;
        PictureCallbackParam param{OnPicture, &got, image.data(), c.size};
        // A refused image is no error of the registration: the result is still 0 and the instance
        // still counts as having a window.
        EXPECT_EQ(render.RegisterPictureCallback(&param), 0);
        EXPECT_TRUE(render.HasWindow());
        EXPECT_EQ(render.Placeholder() != nullptr, std::string(c.name) == "accepted");
        EXPECT_EQ(image, before);
    }
    vq::VideoRenderWrapper render(0);
    // Starts again from an accepted image, so the null registration below has a placeholder to
    // free. No picture is drawn, so the null user pointer is never used.
    PictureCallbackParam param{OnPicture, nullptr, good.data(), 70};
    render.RegisterPictureCallback(&param);
    ASSERT_NE(render.Placeholder(), nullptr);
    EXPECT_EQ(render.RegisterPictureCallback(nullptr), 0); // null frees the placeholder
    EXPECT_EQ(render.Placeholder(), nullptr);
}

TEST(StreamRenderUpdate, SettingsSurviveALostView)
{
    const vqplat::WindowHandle target = vqplat::create_offscreen_target(64, 48);
    ASSERT_NE(target, 0u);
    vq::VideoRenderWrapper render(0);
    __osd_info_t text{};
    // The text is written over the first 16 bytes of the zeroed structure. The whole structure is
    // compared further down, so the bytes after the text must survive too.
    std::snprintf(reinterpret_cast<char*>(&text), 16, "%s", "cam");
    // The call answers 0 although nothing is stored: slot 2 must still be off once a renderer
    // exists. Settings made before the first window is bound have to be made again.
    EXPECT_EQ(render.SetOsdString(2, text), 0); // no renderer yet: lost
    render.BindWindow(target, "key", 5);
    ASSERT_TRUE(render.HasRenderer());
    __osd_info_t all[CBaseRender::kOsdSlots] = {};
    bool enabled[CBaseRender::kOsdSlots] = {};
    render.GetAllOsdstring(all, enabled);
    EXPECT_FALSE(enabled[2]);

    // This time a renderer exists, so the text in slot 4 must outlive its release and show up in
    // the next renderer.
    render.SetOsdString(4, text);
    render.RenderActualProportion(1);
    render.ReleaseRenderer(); // LostPlay
    EXPECT_FALSE(render.HasRenderer());
    render.BindWindow(target); // ResetPlay binds the kept window again
    ASSERT_TRUE(render.HasRenderer());
    // Cleared so that values left from the first reading cannot satisfy the checks.
    std::memset(all, 0, sizeof all);
    std::memset(enabled, 0, sizeof enabled);
    render.GetAllOsdstring(all, enabled);
    EXPECT_TRUE(enabled[4]);
    EXPECT_EQ(std::memcmp(&all[4], &text, sizeof text), 0);

    __VQ_PICTURE_S__* p = SolidPicture(32, 24, 16, 128, 128);
    // The count is taken before `Update`, so the bounded wait needs a present that happened after
    // it and not an earlier one.
    const uint64_t before = vqplat::offscreen_present_count(target);
    EXPECT_EQ(render.Update(p, true), 0);
    EXPECT_TRUE(vqplat::wait_for_offscreen_present(target, before + 1, 10000));
    int w = 0, h = 0;
    // The size is that of the picture, 32 x 24, not that of the 64 x 48 target.
    render.GetPlayPicSize(&w, &h);
    EXPECT_EQ(w, 32);
    EXPECT_EQ(h, 24);
    ZKFreePicture(p);
    // The window is unbound before its target is destroyed, so the wrapper is no longer bound to a
    // handle that has gone.
    render.BindWindow(0, nullptr, 0);
    vqplat::destroy_offscreen_target(target);
}

// Does nothing, as the tests need only its address.
void WrapperDraw(void*, void*) {}

// One forwarded operation and the answer expected while there is no renderer. `call` is a plain
// function pointer, so the lambdas in the table cannot capture anything.
struct Forwarded {
    const char* name;
    int withoutRenderer;
    int (*call)(CNetStreamPlay&);
};

TEST(StreamRenderForward, OperationsReachTheRendererOrAnswerWithoutOne)
{
    // Static because the lambdas below capture nothing and can use these objects only if they have
    // static storage.
    static vq_rect rect{0, 0, 8, 8};
    static vq_color colour{};
    static const unsigned char png[8] = {0x89, 'P', 'N', 'G'};
    // Without a renderer the first operations answer 0, the zoom question answers 1, and those
    // that need something to draw on or to hold their data answer -1.
    const Forwarded table[] = {
        {"RemoveOsdstring", 0, [](CNetStreamPlay& p) { return p.RemoveOsdstring(1); }},
        {"AdjustViewArea", 0, [](CNetStreamPlay& p) { return p.AdjustViewArea(2, 30, 4, 40); }},
        {"RenderActualProportion", 0, [](CNetStreamPlay& p) { return p.RenderActualProportion(1); }},
        {"FishControl", 0, [](CNetStreamPlay& p) { return p.FishControl(nullptr); }},
        {"SetZoomCallback", 0, [](CNetStreamPlay& p) { return p.SetZoomCallback(nullptr); }},
        {"WindowInZoomStatus", 1, [](CNetStreamPlay& p) { return p.WindowInZoomStatus(); }},
        {"RegisterSdkwrapperDrawCallback", -1,
         [](CNetStreamPlay& p) { return p.RegisterSdkwrapperDrawCallback(reinterpret_cast<void*>(&WrapperDraw), &p); }},
        {"SurfaceChange", -1, [](CNetStreamPlay& p) { return p.SurfaceChange(0); }},
        {"SetScaleSize", -1, [](CNetStreamPlay& p) { return p.SetScaleSize(2); }},
        {"VideoMouseEvent", -1, [](CNetStreamPlay& p) { return p.VideoMouseEvent(0, 0, 0, 0); }},
        {"UploadPictureFromMemory", -1, [](CNetStreamPlay& p) { return p.UploadPictureFromMemory(png, sizeof png); }},
        {"DeletePicture", -1, [](CNetStreamPlay& p) { return p.DeletePicture(0); }},
        {"SetColor", -1, [](CNetStreamPlay& p) { return p.SetColor(&colour); }},
        {"DrawLine", -1, [](CNetStreamPlay& p) { return p.DrawLine(&rect, 1); }},
        {"DrawRect", -1, [](CNetStreamPlay& p) { return p.DrawRect(&rect, 1); }},
        {"DrawSolidRect", -1, [](CNetStreamPlay& p) { return p.DrawSolidRect(&rect, 1, 0.5f); }},
        {"DrawHollowCircle", -1, [](CNetStreamPlay& p) { return p.DrawHollowCircle(&rect, 1); }},
        {"DrawText", -1, [](CNetStreamPlay& p) { return p.DrawText("x", &rect); }},
        {"DrawPicture", -1, [](CNetStreamPlay& p) { return p.DrawPicture(0, &rect, 1.0f); }},
    };
    // A new player has no renderer, so the whole table has to run before `SetPlayWnd` below gives
    // it one.
    CNetStreamPlay player;
    for (const Forwarded& f : table)
        EXPECT_EQ(f.call(player), f.withoutRenderer) << f.name << " without a renderer";

    const vqplat::WindowHandle target = vqplat::create_offscreen_target(64, 48);
    ASSERT_NE(target, 0u);
    ASSERT_EQ(player.SetPlayWnd(reinterpret_cast<void*>(target)), 0);
    // Asserted first, since the checks inside `WithRenderer` mean something only when there is a
    // renderer to look at.
    ASSERT_TRUE(player.RenderPart().HasRenderer());
    // Four different values, so that two swapped arguments would show in the fields checked below.
    EXPECT_EQ(player.AdjustViewArea(2, 30, 4, 40), 0);
    // The same registration answered -1 in the table and succeeds now that there is a renderer to
    // keep the pointer.
    EXPECT_EQ(player.RegisterSdkwrapperDrawCallback(reinterpret_cast<void*>(&WrapperDraw), &player), 0);
    player.RenderPart().WithRenderer(0, [&](CBaseRender& r) {
        // The values reach the renderer in the order given.
        EXPECT_EQ(r.m_viewArea.left, 2);
        EXPECT_EQ(r.m_viewArea.right, 30);
        EXPECT_EQ(r.m_viewArea.top, 4);
        EXPECT_EQ(r.m_viewArea.bottom, 40);
        // Exactly one change: the `AdjustViewArea` call made from the table, before this renderer
        // existed, is not counted here.
        EXPECT_EQ(r.m_nViewAreaChangeCount, 1);
        EXPECT_EQ(r.m_pWrapperDraw, &WrapperDraw);
        EXPECT_EQ(r.m_pWrapperUser, &player);
        return 0;
    });
    EXPECT_EQ(player.WindowInZoomStatus(), 0) << "the renderer answers, not the default";
    // Takes the window away from the player before the target behind it is destroyed.
    player.SetPlayWnd(nullptr);
    vqplat::destroy_offscreen_target(target);
}

} // namespace
