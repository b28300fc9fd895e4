// Overlay pictures: PNG files made by ffmpeg decode to the RGBA that ffmpeg itself gives;
// the plain decode keeps the channel layouts of the file; damaged and oversized files are
// refused.
#include <gtest/gtest.h>

#include <png.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "render/BaseRender.h"
#include "media_fixture.h"
#include "render/vq_png.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty buffer and no error, so callers have to check for
// emptiness if it matters.
Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Owns one block from the decoder, with the header at its start, and releases it with free. Do not
// copy it, since both copies would free the same block. Check block for null before calling
// header(), which dereferences it.
struct Decoded {
    void* block = nullptr;
    ~Decoded() { std::free(block); }
    const VQPngHeader& header() const { return *static_cast<const VQPngHeader*>(block); }
};

class PngTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp also keeps the test body from running, so the tests can rely on ffmpeg
        // being there.
        if (!vqtest::HaveProgram("ffmpeg"))
            GTEST_SKIP() << "ffmpeg is not installed";
        vq_png::load_dll(nullptr);
    }

    // A 37x23 picture in the pixel format, with alpha varying across it.
    std::string MakePng(const std::string& pixFmt)
    {
        const std::string path = m_dir.file(pixFmt + ".png");
        int status = -1;
        // Alpha is X*7, which runs from 0 in the first column to 36*7 = 252 in the last, so it
        // never passes 255 and differs in each column.
        vqtest::RunCapture({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                            "testsrc2=size=37x23:rate=1,format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='X*7'",
                            "-frames:v", "1", "-pix_fmt", pixFmt, path},
                           &status);
        // The ASSERT macros return without a value and cannot be used in a function that returns
        // one. After a failure the path is still returned, and the caller meets the missing file.
        EXPECT_EQ(status, 0) << pixFmt;
        return path;
    }

    // Gives the samples row after row without padding: 37*23*4 = 3404 bytes for rgba, and twice
    // that for rgba64be.
    Bytes FfmpegRgba(const std::string& path, const std::string& pixFmt = "rgba")
    {
        int status = -1;
        const std::string out = vqtest::RunCapture(
            {"ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", pixFmt, "-"}, &status);
        EXPECT_EQ(status, 0);
        return Bytes(out.begin(), out.end());
    }

    vqtest::TempDir m_dir;
};

TEST_F(PngTest, OverlaysDecodeToTheRgbaFfmpegGives)
{
    struct Case {
        const char* fmt;
        bool alpha;
        bool deep; // 16-bit samples
    } cases[] = {
        {"gray", false, false},  {"gray16be", false, true}, {"ya8", true, false},     {"pal8", false, false},
        {"rgb24", false, false}, {"rgba", true, false},     {"rgb48be", false, true}, {"rgba64be", true, true},
    };
    for (const Case& c : cases) {
        const std::string path = MakePng(c.fmt);
        const Bytes file = ReadFile(path);
        ASSERT_FALSE(file.empty()) << c.fmt;
        Bytes want = FfmpegRgba(path);
        // The size is asserted first because the loops below index this buffer without further
        // checks.
        ASSERT_EQ(want.size(), 37u * 23u * 4u) << c.fmt;
        if (c.deep) {
            // 16-bit samples keep their high byte; ffmpeg's own 8-bit conversion dithers,
            // so the reference is ffmpeg's exact 16-bit decode, cut to its high bytes.
            const Bytes deep = FfmpegRgba(path, "rgba64be");
            ASSERT_EQ(deep.size(), want.size() * 2) << c.fmt;
            int far = 0;
            for (size_t i = 0; i < want.size(); ++i) {
                // The samples are big-endian, so the high byte of sample i is at 2*i. A sample
                // 0x12FF gives 0x12, while ffmpeg may round it to 0x13, which the tolerance of 1
                // allows. The comparison has to come before the next line overwrites ffmpeg's
                // value.
                far += std::abs(int(deep[2 * i]) - int(want[i])) > 1;
                want[i] = deep[2 * i];
            }
            EXPECT_EQ(far, 0) << c.fmt << ": ffmpeg's 8-bit picture is within 1 of the high bytes";
        }

        // Through the renderer's overlay slot, as the views get it.
        CBaseRender render(0, false, false);
        // A new renderer is made for each case, so the first upload lands in slot 1 every time.
        const int slot = render.UploadPictureFromMemory(file.data(), static_cast<int>(file.size()));
        ASSERT_EQ(slot, 1) << c.fmt;
        // A valid slot number does not mean that the picture decoded, so the decoded pointer needs
        // its own check before it is used.
        ASSERT_NE(render.m_pictures[slot].decoded, nullptr) << c.fmt;
        const auto& h = *static_cast<const VQPngHeader*>(render.m_pictures[slot].decoded);
        ASSERT_EQ(h.width, 37u);
        ASSERT_EQ(h.height, 23u);
        EXPECT_EQ(h.stride, 37u * 4u);
        // The pixels are RGBA for all formats, but the flag still tells whether the file had
        // alpha: rgb24 gives four bytes per pixel and false.
        EXPECT_EQ(h.hasAlpha, c.alpha) << c.fmt;
        int differ = 0;
        // Rows are compared one by one, so a failure reports how many of the 23 differ. The
        // decoded side steps by its stride, the reference by 148 bytes.
        for (uint32_t y = 0; y < h.height; ++y)
            differ += std::memcmp(h.pixels + y * h.stride, want.data() + y * 37 * 4, 37 * 4) != 0;
        EXPECT_EQ(differ, 0) << c.fmt << ": rows that differ from ffmpeg's RGBA";
    }
}

TEST_F(PngTest, PlainDecodeKeepsTheFileLayout)
{
    struct Case {
        const char* fmt;
        // Bytes per pixel after decoding, not channels in the file: ya8 becomes four because grey
        // with alpha is expanded to RGBA, and rgba64be stays at four because its samples are cut
        // to 8 bits.
        int channels;
        bool alpha;
    } cases[] = {
        {"gray", 1, false}, {"rgb24", 3, false}, {"rgba", 4, true}, {"rgba64be", 4, true}, {"ya8", 4, true},
    };
    for (const Case& c : cases) {
        const Bytes file = ReadFile(MakePng(c.fmt));
        Decoded d{vq_png::read_from_memory(file.data(), file.size(), sizeof(VQPngHeader))};
        ASSERT_NE(d.block, nullptr) << c.fmt;
        // Rows are padded to a multiple of four bytes: gray goes from 37 to 40, rgb24 from 111 to
        // 112, and rgba stays at 148.
        EXPECT_EQ(d.header().stride, (37u * c.channels + 3) / 4 * 4) << c.fmt;
        EXPECT_EQ(d.header().hasAlpha, c.alpha) << c.fmt;
        // The last argument of the decode reserves room for the header in front of the pixels.
        // Both share one block, so a single free releases them.
        EXPECT_EQ(d.header().pixels, static_cast<uint8_t*>(d.block) + sizeof(VQPngHeader));
    }
}

// A PNG written with libpng from rows of samples.
Bytes WritePng(int width, int height, int colourType, int depth, const Bytes& samples,
               const std::vector<png_color>& palette = {}, const Bytes& trns = {})
{
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng hands its output over in pieces, and the callback appends each to the vector passed
    // as the io pointer. No flush function is needed for memory.
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t n) {
            auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
            o->insert(o->end(), data, data + n);
        },
        nullptr);
    png_set_IHDR(png, info, width, height, depth, colourType, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Palette and transparency have to be set before png_write_info, which writes these chunks
    // ahead of the image data.
    if (!palette.empty())
        png_set_PLTE(png, info, palette.data(), static_cast<int>(palette.size()));
    if (!trns.empty())
        png_set_tRNS(png, info, trns.data(), static_cast<int>(trns.size()), nullptr);
    png_write_info(png, info);
    // The samples must hold exactly height unpadded rows. Ten samples over two rows give 5 bytes
    // per row.
    const size_t rowBytes = samples.size() / height;
    for (int y = 0; y < height; ++y)
        png_write_row(png, const_cast<png_bytep>(samples.data() + y * rowBytes));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

TEST(VqPng, GreyStrideRoundsUpToFour)
{
    // These tests have no fixture, so each one loads the library itself. They build their files
    // with libpng and do not need ffmpeg.
    vq_png::load_dll(nullptr);
    const Bytes file = WritePng(5, 2, PNG_COLOR_TYPE_GRAY, 8, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    Decoded d{vq_png::read_from_memory(file.data(), file.size(), sizeof(VQPngHeader))};
    ASSERT_NE(d.block, nullptr);
    EXPECT_EQ(d.header().stride, 8u);
    EXPECT_FALSE(d.header().hasAlpha);
    // The five bytes of a row are padded to 8, so the second row starts at offset 8 and its last
    // sample, 10, is at offset 12.
    EXPECT_EQ(d.header().pixels[8 + 4], 10);
}

TEST(VqPng, PaletteTransparencyDecidesExpansion)
{
    vq_png::load_dll(nullptr);
    const std::vector<png_color> palette = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}};
    const Bytes indices = {0, 1, 2, 1};
    // Only fully opaque entries and one fully transparent: indices stay.
    const Bytes one_hole = WritePng(4, 1, PNG_COLOR_TYPE_PALETTE, 8, indices, palette, {255, 255, 0});
    Decoded a{vq_png::read_from_memory(one_hole.data(), one_hole.size(), sizeof(VQPngHeader))};
    ASSERT_NE(a.block, nullptr);
    EXPECT_EQ(a.header().stride, 4u);
    EXPECT_FALSE(a.header().hasAlpha);
    // The third pixel refers to the fully transparent entry and still comes back as the plain
    // index 2, not as a colour.
    EXPECT_EQ(a.header().pixels[2], 2);
    // A partial alpha: expanded to RGBA.
    const Bytes partial = WritePng(4, 1, PNG_COLOR_TYPE_PALETTE, 8, indices, palette, {255, 128});
    Decoded b{vq_png::read_from_memory(partial.data(), partial.size(), sizeof(VQPngHeader))};
    ASSERT_NE(b.block, nullptr);
    // Four pixels of four bytes. The transparency list covers two of the three palette entries,
    // and entries beyond it count as opaque.
    EXPECT_EQ(b.header().stride, 16u);
    EXPECT_TRUE(b.header().hasAlpha);
    const uint8_t want[8] = {10, 20, 30, 255, 40, 50, 60, 128};
    EXPECT_EQ(std::memcmp(b.header().pixels, want, 8), 0);
    // The overlay form always gives RGBA, through the palette.
    Decoded c{vq_png::read_rgba_from_memory(one_hole.data(), one_hole.size(), sizeof(VQPngHeader))};
    ASSERT_NE(c.block, nullptr);
    // Expected values for the first and third pixels, the latter at byte 8. The transparent entry
    // keeps its colour 70, 80, 90 and only its alpha is 0.
    const uint8_t want_rgba[8] = {10, 20, 30, 255, 70, 80, 90, 0};
    EXPECT_EQ(std::memcmp(c.header().pixels, want_rgba, 4), 0);
    EXPECT_EQ(std::memcmp(c.header().pixels + 8, want_rgba + 4, 4), 0);
    // The same file gave false in the plain decode, where the transparent entry did not count as
    // alpha.
    EXPECT_TRUE(c.header().hasAlpha);
}

// Signature and an IHDR chunk claiming the size, then nothing.
Bytes HeaderOnlyPng(uint32_t width, uint32_t height)
{
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
    // PNG numbers are big-endian, so the highest byte goes first: 100000 is written as 00 01 86
    // A0.
    auto put32 = [&out](uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            out.push_back(static_cast<uint8_t>(v >> s));
    };
    put32(width);
    put32(height);
    out.insert(out.end(), {8, 6, 0, 0, 0}); // 8-bit RGBA
    // The checksum covers the chunk type and its 13 data bytes, 17 in all, starting after the
    // 8-byte signature and the 4-byte length. With a correct checksum the header is not refused
    // for being corrupt.
    put32(static_cast<uint32_t>(crc32(0, out.data() + 12, 17)));
    return out;
}

TEST(VqPng, DamagedAndOversizedFilesAreRefused)
{
    vq_png::load_dll(nullptr);
    const Bytes good = WritePng(64, 64, PNG_COLOR_TYPE_RGB, 8, Bytes(64 * 64 * 3, 77));
    {
        // The undamaged file has to decode first, or the refusals below would prove nothing about
        // the cuts.
        Decoded d{vq_png::read_from_memory(good.data(), good.size(), sizeof(VQPngHeader))};
        EXPECT_NE(d.block, nullptr);
    }
    // The cuts fall inside the signature, right after it, inside the header chunk after the width,
    // and halfway. The last one removes the 12-byte end chunk and one byte of the checksum before
    // it.
    for (size_t cut : {size_t(7), size_t(8), size_t(20), good.size() / 2, good.size() - 13}) {
        Decoded d{vq_png::read_from_memory(good.data(), cut, sizeof(VQPngHeader))};
        EXPECT_EQ(d.block, nullptr) << "cut at " << cut;
    }
    const Bytes huge = HeaderOnlyPng(100000, 100000);
    Decoded h{vq_png::read_from_memory(huge.data(), huge.size(), sizeof(VQPngHeader))};
    EXPECT_EQ(h.block, nullptr);
    // 8000 x 8000 is 64 million pixels, so checking each side alone would let it through.
    const Bytes wide = HeaderOnlyPng(8000, 8000); // within the side limit, beyond the pixel limit
    Decoded w{vq_png::read_from_memory(wide.data(), wide.size(), sizeof(VQPngHeader))};
    EXPECT_EQ(w.block, nullptr);
    const Bytes not_png(100, 0x42);
    Decoded n{vq_png::read_from_memory(not_png.data(), not_png.size(), sizeof(VQPngHeader))};
    EXPECT_EQ(n.block, nullptr);
    // A huge file in an overlay slot keeps the slot but has no picture.
    CBaseRender render(0, false, false);
    // The upload still answers with slot 1, so code that draws a slot must look at its decoded
    // pointer.
    EXPECT_EQ(render.UploadPictureFromMemory(huge.data(), static_cast<int>(huge.size())), 1);
    EXPECT_EQ(render.m_pictures[1].decoded, nullptr);
}

} // namespace
