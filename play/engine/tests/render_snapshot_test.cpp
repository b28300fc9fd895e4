// Snapshots of the renderers: PNG and JPEG 2000 files and buffers read back pixel-exact
// by ffmpeg and opj_decompress; every failure is returned.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "render/AppleRender.h"
#include "render/SafariRender.h"
#include "render/SnapshotWriter.h"
#include "media_fixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Red rises from left to right, green from top to bottom, and blue mixes both. Swapped channels,
// flipped rows or a wrong row length therefore show up as a mismatch.
Bytes Pattern(int w, int h)
{
    Bytes rgb(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
            // The ramp ends exactly at 255: a width of 2 gives 0 and 255. A width of 1 would
            // divide by zero, so the divisor is then 1.
            p[0] = static_cast<uint8_t>(x * 255 / (w > 1 ? w - 1 : 1));
            p[1] = static_cast<uint8_t>(y * 255 / (h > 1 ? h - 1 : 1));
            p[2] = static_cast<uint8_t>((x * 31 + y * 17) & 0xff);
        }
    return rgb;
}

// Only the size is filled in and the rest is zero. The pixels travel to the snapshot call as a
// separate argument.
__VQ_DEC_FRAME_S__ Frame(int w, int h)
{
    __VQ_DEC_FRAME_S__ f{};
    f.width = w;
    f.height = h;
    return f;
}

// Returns an empty buffer when ffmpeg fails, which cannot equal a pattern with pixels, so the
// comparison in the test fails as it should.
Bytes FfmpegRgb(const std::string& path)
{
    int status = -1;
    const std::string out =
        vqtest::RunCapture({"ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"}, &status);
    return status == 0 ? Bytes(out.begin(), out.end()) : Bytes();
}

// opj_decompress's PPM output, pixels only.
Bytes OpenJpegRgb(const std::string& jp2, const std::string& ppm)
{
    int status = -1;
    vqtest::RunCapture({"opj_decompress", "-i", jp2, "-o", ppm}, &status);
    if (status != 0)
        return {};
    std::ifstream in(ppm, std::ios::binary);
    // Header fields, with comment lines ("# OpenJPEG-...") between them.
    auto field = [&in]() {
        std::string token;
        // Reading a token skips white space and line ends. One that starts with # is a comment,
        // and the rest of its line is dropped before the next try.
        while (in >> token && token[0] == '#')
            std::getline(in, token);
        return token;
    };
    const std::string magic = field();
    const int w = std::atoi(field().c_str());
    const int h = std::atoi(field().c_str());
    const int max = std::atoi(field().c_str());
    // A single white space byte separates the header from the pixels, and reading the last number
    // leaves it in the stream. Skipping more could swallow pixel values that look like spaces.
    in.get();
    if (magic != "P6" || max != 255)
        return {};
    Bytes pixels(static_cast<size_t>(w) * h * 3);
    in.read(reinterpret_cast<char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
    // A file with fewer pixels than its header promises puts the stream into a failed state and
    // gives an empty buffer.
    return in ? pixels : Bytes();
}

// True for anything at the path, including folders and devices, which the check for /dev/full
// relies on.
bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class SnapshotTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!vqtest::HaveProgram("ffmpeg") || !vqtest::HaveProgram("opj_decompress"))
            GTEST_SKIP() << "ffmpeg or opj_decompress is not installed";
    }
    vqtest::TempDir m_dir;
};

TEST_F(SnapshotTest, FilesReadBackPixelExact)
{
    // The sizes cover a tiny picture, odd sides that do not halve evenly, and a larger one.
    struct Case {
        int w, h, format;
        const char* name;
    } cases[] = {{2, 2, 2, "tiny.jp2"}, {2, 2, 1, "tiny.png"}, {33, 17, 2, "odd.jp2"},
                 {33, 17, 0, "odd.png"}, {352, 288, 2, "cif.jp2"}};
    for (const Case& c : cases) {
        const Bytes rgb = Pattern(c.w, c.h);
        const std::string path = m_dir.file(c.name);
        // The request only points at the characters of path, so the string has to live until the
        // call is done.
        _CAPTURE_CALLBACK_PARAM_ request{vq::kCaptureToFile, const_cast<char*>(path.c_str()), nullptr, c.format, 0};
        // Snapshots answer 1 for success and 0 for failure, unlike the view calls that answer 0 or
        // -1.
        EXPECT_EQ(CSafariRender::SaveImageWithoutLock(Frame(c.w, c.h), &request, rgb.data()), 1) << c.name;
        EXPECT_EQ(FfmpegRgb(path), rgb) << c.name << " through ffmpeg";
        if (c.format == vq::kCaptureFormatJpeg2000) {
            std::ifstream in(path, std::ios::binary);
            char box[12] = {};
            in.read(box, sizeof box);
            // A JP2 file starts with a signature box: four length bytes, then the type, hence the
            // offset of 4. A failed read leaves zeros, which do not match.
            EXPECT_EQ(std::memcmp(box + 4, "jP  ", 4), 0) << c.name << " is a JP2 file";
            EXPECT_EQ(OpenJpegRgb(path, path + ".ppm"), rgb) << c.name << " through opj_decompress";
        }
    }
}

// The starting values mark a callback that never ran: format -1 is none of the formats requested
// here.
struct Delivered {
    Bytes bytes;
    int format = -1;
    uint64_t time = 0;
    void* user = nullptr;
    int calls = 0;
};

// Copies the bytes during the call, so the test does not depend on the buffer staying valid after
// the callback returns.
void OnBuffer(unsigned char* data, unsigned int size, int format, void* user)
{
    auto* d = static_cast<Delivered*>(user);
    d->bytes.assign(data, data + size);
    d->format = format;
    d->user = user;
    ++d->calls;
}

void OnCapture(unsigned char* data, unsigned int size, uint64_t time, void* user)
{
    auto* d = static_cast<Delivered*>(user);
    d->bytes.assign(data, data + size);
    d->time = time;
    d->user = user;
    ++d->calls;
}

TEST_F(SnapshotTest, CallbacksGetPngWhateverTheFormat)
{
    const Bytes rgb = Pattern(40, 30);
    Delivered buffer, capture;
    // The target is an untyped pointer, so the kind alone decides which signature it is called
    // with. The kind and the function must match.
    _CAPTURE_CALLBACK_PARAM_ one{vq::kCaptureToBufferCallback, reinterpret_cast<void*>(&OnBuffer), &buffer, 2,
                                 111};
    _CAPTURE_CALLBACK_PARAM_ two{vq::kCaptureToCaptureCallback, reinterpret_cast<void*>(&OnCapture), &capture, 2,
                                 1700000000123456ull};
    // The snapshot call is static, so neither class needs a renderer or a view for it.
    EXPECT_EQ(CAppleRender::SaveImageWithoutLock(Frame(40, 30), &one, rgb.data()), 1);
    EXPECT_EQ(CSafariRender::SaveImageWithoutLock(Frame(40, 30), &two, rgb.data()), 1);
    // The callback is told the requested format, 2, although the bytes are PNG, so a receiver
    // cannot judge the encoding by this value.
    EXPECT_EQ(buffer.format, 2);
    // The time needs more than 32 bits, so a shortened value would not compare equal.
    EXPECT_EQ(capture.time, 1700000000123456ull);
    EXPECT_EQ(buffer.user, &buffer);
    for (Delivered* d : {&buffer, &capture}) {
        ASSERT_GT(d->bytes.size(), 8u);
        EXPECT_EQ(std::memcmp(d->bytes.data(), "\x89PNG", 4), 0);
        const std::string path = m_dir.file(d == &buffer ? "buffer.png" : "capture.png");
        // The unnamed stream is destroyed at the end of the statement, which flushes and closes
        // the file before ffmpeg opens it.
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(d->bytes.data()),
                                                    static_cast<std::streamsize>(d->bytes.size()));
        EXPECT_EQ(FfmpegRgb(path), rgb);
    }
}

TEST_F(SnapshotTest, FailuresAreReturned)
{
    const Bytes rgb = Pattern(8, 8);
    // Both strings are named variables because the table keeps pointers to their characters.
    const std::string missing_dir = m_dir.file("no/such/folder/x.png");
    const std::string folder = m_dir.path();
    Delivered d;
    struct Case {
        const char* what;
        int kind;
        void* target;
        int format;
        const uint8_t* pixels;
        __VQ_DEC_FRAME_S__ frame;
    } cases[] = {
        {"folder that does not exist", vq::kCaptureToFile, const_cast<char*>(missing_dir.c_str()), 1, rgb.data(),
         Frame(8, 8)},
        {"jp2 into a folder that does not exist", vq::kCaptureToFile, const_cast<char*>(missing_dir.c_str()), 2,
         rgb.data(), Frame(8, 8)},
        {"path is a folder", vq::kCaptureToFile, const_cast<char*>(folder.c_str()), 1, rgb.data(), Frame(8, 8)},
        {"no path", vq::kCaptureToFile, nullptr, 1, rgb.data(), Frame(8, 8)},
        {"no picture", vq::kCaptureToFile, const_cast<char*>(missing_dir.c_str()), 1, nullptr, Frame(8, 8)},
        {"unknown kind", 4, reinterpret_cast<void*>(&OnBuffer), 1, rgb.data(), Frame(8, 8)},
        {"zero size", vq::kCaptureToBufferCallback, reinterpret_cast<void*>(&OnBuffer), 1, rgb.data(), Frame(0, 8)},
    };
    for (const Case& c : cases) {
        // Each request carries d as its user pointer, so an unwanted callback in one of the cases
        // would be counted.
        _CAPTURE_CALLBACK_PARAM_ request{c.kind, c.target, &d, c.format, 0};
        EXPECT_EQ(CSafariRender::SaveImageWithoutLock(c.frame, &request, c.pixels), 0) << c.what;
    }
    // The unknown kind and the zero size come with a working callback, so a count of 0 shows that
    // they are refused before anything is delivered.
    EXPECT_EQ(d.calls, 0);
    EXPECT_FALSE(Exists(missing_dir));
    EXPECT_EQ(CSafariRender::SaveImageWithoutLock(Frame(8, 8), nullptr, rgb.data()), 0);
    // On Linux this device can be opened but refuses every write for lack of space. A small file
    // may sit in a buffer until it is flushed or closed, so the error can come that late. Systems
    // without the device skip the check.
    if (Exists("/dev/full")) {
        _CAPTURE_CALLBACK_PARAM_ full{vq::kCaptureToFile, const_cast<char*>("/dev/full"), nullptr, 1, 0};
        EXPECT_EQ(CSafariRender::SaveImageWithoutLock(Frame(8, 8), &full, rgb.data()), 0) << "device full";
    }
}

} // namespace
