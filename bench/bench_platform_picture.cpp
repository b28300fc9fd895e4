// Still-picture writing of the platform layer against the reference encoders on the same
// 1080p pictures: our PNG against ffmpeg's png encoder, our lossless JPEG 2000 against
// opj_compress. Prints wall time per picture and the ratio (ours / reference); the tools'
// times include their process start, as a snapshot written by them would.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "media_fixture.h"
#include "platform/vq_picture_writer.h"

namespace {

// The ffmpeg argument strings spell this size out again as 1920x1080, so a change here has to be
// made there too.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kPictures = 5;

// A frame of ffmpeg's test source as RGB24 (natural content compresses like video).
std::vector<uint8_t> test_picture(const std::string& dir)
{
    const std::string raw = dir + "/frames.rgb";
    int status = -1;
    vqtest::RunCapture({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=1920x1080:rate=25", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt",
                        "rgb24", raw},
                       &status);
    std::ifstream in(raw, std::ios::binary);
    // One packed frame is 1920 * 1080 * 3 = 6,220,800 bytes. The cast comes first so that the
    // whole product is computed in size_t.
    std::vector<uint8_t> rgb(static_cast<size_t>(kWidth) * kHeight * 3);
    in.read(reinterpret_cast<char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
    // A read that comes up short sets the stream's fail state, so a missing or truncated frame
    // also ends as an empty vector, which main treats as failure.
    if (status != 0 || !in)
        rgb.clear();
    return rgb;
}

// Runs f once and returns the elapsed seconds. The steady clock keeps a change of system time out
// of the result.
template <class F>
double seconds_of(F f)
{
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main()
{
    vqtest::TempDir dir;
    const std::vector<uint8_t> rgb = test_picture(dir.path());
    if (rgb.empty()) {
        std::printf("could not make the test picture with ffmpeg\n");
        return 1;
    }
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before ffmpeg reads it.
    std::ofstream(dir.file("in.rgb"), std::ios::binary)
        .write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
    {
        // opj_compress gets the same pixels behind a binary PPM header: magic, width and height,
        // then the maximum sample value 255. The enclosing block closes the file before any
        // encoder runs.
        std::ofstream ppm(dir.file("in.ppm"), std::ios::binary);
        ppm << "P6\n" << kWidth << " " << kHeight << "\n255\n";
        ppm.write(reinterpret_cast<const char*>(rgb.data()), static_cast<std::streamsize>(rgb.size()));
    }

    // Shared by the four timed loops. In our two loops && stops calling the writer after a
    // failure, which makes the times meaningless, so main prints no figures unless every picture
    // succeeded.
    bool ok = true;
    const double our_png = seconds_of([&] {
        for (int i = 0; i < kPictures; ++i)
            ok = ok && vqplat::write_picture_file(dir.file("ours.png"), vqplat::PictureFormat::Png, rgb.data(),
                                                  kWidth, kHeight);
    });
    const double ffmpeg_png = seconds_of([&] {
        for (int i = 0; i < kPictures; ++i) {
            int status = -1;
            // Raw input has no header, so pixel format and size must be given before -i. Each pass
            // starts a new process and overwrites the same output.
            vqtest::RunCapture({"ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "rgb24", "-s",
                                "1920x1080", "-i", dir.file("in.rgb"), "-frames:v", "1", dir.file("ref.png")},
                               &status);
            ok = ok && status == 0;
        }
    });
    const double our_jp2 = seconds_of([&] {
        for (int i = 0; i < kPictures; ++i)
            ok = ok && vqplat::write_picture_file(dir.file("ours.jp2"), vqplat::PictureFormat::Jpeg2000,
                                                  rgb.data(), kWidth, kHeight);
    });
    const double opj_jp2 = seconds_of([&] {
        for (int i = 0; i < kPictures; ++i) {
            int status = -1;
            vqtest::RunCapture({"opj_compress", "-i", dir.file("in.ppm"), "-o", dir.file("ref.jp2")}, &status);
            ok = ok && status == 0;
        }
    });
    if (!ok) {
        std::printf("an encoder failed\n");
        return 1;
    }
    // Each total covers kPictures pictures: 0.5 s over 5 is 100 ms each. The count cancels out in
    // the ratio, where a value below 1 means ours is faster.
    std::printf("1080p PNG:  ours %.1f ms, ffmpeg %.1f ms per picture, ratio %.2f\n", our_png * 1000 / kPictures,
                ffmpeg_png * 1000 / kPictures, our_png / ffmpeg_png);
    std::printf("1080p JP2:  ours %.1f ms, opj_compress %.1f ms per picture, ratio %.2f\n",
                our_jp2 * 1000 / kPictures, opj_jp2 * 1000 / kPictures, our_jp2 / opj_jp2);
    return 0;
}
