/*
 * Writes pictures as PNG, JPEG 2000 and BMP and checks them with outside decoders, so that an
 * error shared by a writer and a reader of our own could not hide. A generated RGB pattern is
 * written to a temporary folder, decoded by ffmpeg or opj_decompress back to packed RGB, and
 * compared byte for byte. Further tests look at the BMP layout, at failures to encode or write,
 * and at overwriting a longer file.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "media_fixture.h"
#include "platform/vq_picture_writer.h"

using namespace vqplat;

namespace {

// A picture whose every pixel differs from its neighbours, so that a row or channel
// mix-up shows.
std::vector<uint8_t> pattern(int width, int height)
{
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Sums are cut to a byte and wrap. Pixel (0, 0) is 0, 40, 90 and its right neighbour
            // 7, 40, 90, while the row below has 51 in green.
            uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
            p[0] = static_cast<uint8_t>(x * 7 + y * 3);
            p[1] = static_cast<uint8_t>(y * 11 + 40);
            p[2] = static_cast<uint8_t>((x * y * 13) ^ 0x5a);
        }
    }
    return rgb;
}

// Returns the file's bytes unchanged, or an empty string if it cannot be opened.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// ffmpeg's decoding of a picture file as packed RGB24.
std::string decode_with_ffmpeg(const std::string& path)
{
    // Starts as a failure, so success has to be reported by the run itself. An empty result stands
    // for a failed decoding and cannot equal a real picture.
    int status = -1;
    std::string rgb = vqtest::RunCapture({"ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt",
                                          "rgb24", "pipe:1"},
                                         &status);
    return status == 0 ? rgb : std::string();
}

// opj_decompress's decoding, through a binary PPM.
std::string decode_with_opj(const std::string& path, const std::string& ppm, int* width, int* height)
{
    // The decoder writes a PPM file to the path in ppm, which is then parsed here. A failed run,
    // another kind of PPM or too few pixel bytes all give an empty string.
    int status = -1;
    vqtest::RunCapture({"opj_decompress", "-quiet", "-i", path, "-o", ppm}, &status);
    if (status != 0)
        return {};
    std::istringstream in(read_file(ppm));
    // Header fields separated by white space, with "#" comment lines between them.
    auto field = [&in]() {
        std::string word;
        while (in >> word && word[0] == '#')
            std::getline(in, word);
        return word;
    };
    const std::string magic = field();
    *width = std::atoi(field().c_str());
    *height = std::atoi(field().c_str());
    const int max = std::atoi(field().c_str());
    // Takes the one white space byte after the header. Skipping more would be wrong, as the first
    // pixel bytes may themselves look like white space.
    in.get();
    if (magic != "P6" || max != 255)
        return {};
    std::string rgb(static_cast<size_t>(*width) * *height * 3, '\0');
    in.read(&rgb[0], static_cast<std::streamsize>(rgb.size()));
    // A read that comes up short puts the stream in a failed state, so a truncated picture is not
    // returned.
    return in ? rgb : std::string();
}

struct Case {
    PictureFormat format;
    const char* ext;
    int width, height;
};

} // namespace

// Runs once for each format and size listed below, with odd widths and very small pictures among
// them.
class PictureRoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(PictureRoundTrip, ReadBackPixelExactByOutsideTools)
{
    const Case c = GetParam();
    vqtest::TempDir dir;
    const std::string path = dir.file(std::string("picture.") + c.ext);
    const std::vector<uint8_t> rgb = pattern(c.width, c.height);
    std::string error;
    ASSERT_TRUE(write_picture_file(path, c.format, rgb.data(), c.width, c.height, &error)) << error;
    const std::string want(rgb.begin(), rgb.end());
    if (c.format == PictureFormat::Jpeg2000) {
        ASSERT_TRUE(vqtest::HaveProgram("opj_decompress"));
        int w = 0, h = 0;
        const std::string got = decode_with_opj(path, dir.file("back.ppm"), &w, &h);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
        // Compared inside EXPECT_TRUE so that a mismatch does not print the whole picture.
        EXPECT_TRUE(got == want) << "JPEG 2000 differs after decoding";
        // Skips the four length bytes of the first box and compares its type and contents.
        EXPECT_EQ(read_file(path).substr(4, 8), std::string("jP  \r\n\x87\n", 8)); // .jp2 box, not a raw codestream
    } else {
        const std::string got = decode_with_ffmpeg(path);
        EXPECT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want) << c.ext << " differs after decoding";
    }
}

INSTANTIATE_TEST_SUITE_P(Formats, PictureRoundTrip,
                         ::testing::Values(Case{PictureFormat::Png, "png", 37, 23},
                                           Case{PictureFormat::Png, "png", 2, 2},
                                           Case{PictureFormat::Jpeg2000, "jp2", 37, 23},
                                           Case{PictureFormat::Jpeg2000, "jp2", 2, 2},
                                           Case{PictureFormat::Jpeg2000, "jp2", 352, 288},
                                           Case{PictureFormat::Bmp, "bmp", 37, 23},
                                           Case{PictureFormat::Bmp, "bmp", 1, 1},
                                           Case{PictureFormat::Bmp, "bmp", 40, 3}));

TEST(PictureWriter, BmpRowsArePaddedToFourBytes)
{
    // These widths cover each remainder of a row's bytes by four: 1 needs one padding byte, 2
    // needs two, 3 needs three and 4 none.
    for (int width : {1, 2, 3, 4, 5, 37}) {
        const int height = 3;
        const std::vector<uint8_t> rgb = pattern(width, height);
        std::vector<uint8_t> bmp;
        ASSERT_TRUE(encode_picture(PictureFormat::Bmp, rgb.data(), width, height, &bmp));
        // Rounds the row up to a multiple of four: width 5 has 15 bytes and takes 16, so three
        // rows and the 54 header bytes make 102.
        const size_t row = (static_cast<size_t>(width) * 3 + 3) / 4 * 4;
        ASSERT_EQ(bmp.size(), 54 + row * height) << width;
        // Low byte of the offset at which the pixels start, right after the headers; byte 28 holds
        // the bits per pixel.
        EXPECT_EQ(bmp[10], 54);
        EXPECT_EQ(bmp[28], 24);
        // Bottom row first, blue green red, padding bytes zero.
        const uint8_t* first = &bmp[54];
        const uint8_t* bottom = &rgb[static_cast<size_t>(height - 1) * width * 3];
        EXPECT_EQ(first[0], bottom[2]);
        EXPECT_EQ(first[2], bottom[0]);
        for (size_t pad = static_cast<size_t>(width) * 3; pad < row; ++pad)
            EXPECT_EQ(first[pad], 0);
    }
}

TEST(PictureWriter, FailuresAreReturned)
{
    vqtest::TempDir dir;
    const std::vector<uint8_t> rgb = pattern(64, 48);
    struct Failure {
        std::string path;
        PictureFormat format;
    };
    // /dev/full can be opened but refuses every write for lack of space, so the error shows up
    // while writing or closing. The last two paths already fail to open.
    const Failure failures[] = {
        {"/dev/full", PictureFormat::Png},
        {"/dev/full", PictureFormat::Jpeg2000},
        {"/dev/full", PictureFormat::Bmp},
        {dir.file("missing/folder/x.png"), PictureFormat::Png},
        {dir.path(), PictureFormat::Bmp}, // a folder
    };
    for (const Failure& f : failures) {
        std::string error;
        EXPECT_FALSE(write_picture_file(f.path, f.format, rgb.data(), 64, 48, &error)) << f.path;
        EXPECT_FALSE(error.empty()) << f.path;
    }
    // Filled beforehand to show that a failed encoding empties the output and leaves no old bytes
    // in it.
    std::vector<uint8_t> out{1, 2, 3};
    EXPECT_FALSE(encode_picture(PictureFormat::Png, rgb.data(), 0, 48, &out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(encode_picture(PictureFormat::Png, nullptr, 64, 48, &out));
    EXPECT_FALSE(encode_picture(PictureFormat::Bmp, rgb.data(), -1, 48, &out));
    EXPECT_FALSE(encode_picture(PictureFormat::Jpeg2000, rgb.data(), kMaxPictureSide + 1, 1, &out));
}

TEST(PictureWriter, ReplacesAnExistingFile)
{
    vqtest::TempDir dir;
    const std::string path = dir.file("x.png");
    // The temporary stream is closed at the end of this statement, so the long file is complete
    // before it is replaced.
    std::ofstream(path) << std::string(100000, 'x');
    const std::vector<uint8_t> rgb = pattern(8, 8);
    ASSERT_TRUE(write_picture_file(path, PictureFormat::Png, rgb.data(), 8, 8));
    const std::string bytes = read_file(path);
    // The pixels take 192 bytes raw, so a size near 100000 would mean that the old contents were
    // left behind the new picture.
    EXPECT_LT(bytes.size(), 1000u);
    EXPECT_EQ(bytes.substr(0, 8), "\x89PNG\r\n\x1a\n");
    EXPECT_EQ(decode_with_ffmpeg(path), std::string(rgb.begin(), rgb.end()));
}
