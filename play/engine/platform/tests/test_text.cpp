/*
 * Checks text drawing at two levels: the picture rasterize_text makes in memory, and the pixels a
 * TextLayer leaves on an offscreen view. The first tests look at coverage in the alpha channel and
 * at input that is refused or malformed. The last one locks the view, draws over black, presents,
 * and reads the target back, then has survey() count pixels to judge place and colour. It also
 * follows the layer's rasterisation count to tell a cached draw from a fresh one.
 */
#include <gtest/gtest.h>

#include "gl_test_draw.h"
#include "platform/vq_offscreen.h"
#include "platform/vq_text.h"
#include "platform/vq_view.h"

using namespace vqplat;

namespace {

struct Box {
    int inked = 0;      // pixels that differ from the background
    int full = 0;       // pixels exactly in the text colour
    int off_colour = 0; // inked pixels whose hue is not the text's
};

// Counts the text's pixels inside a rectangle on a black picture.
Box survey(const RgbaPicture& p, const TextRect& r, vqplat_test::Rgb colour)
{
    Box box;
    for (int y = r.top; y < r.bottom; ++y) {
        for (int x = r.left; x < r.right; ++x) {
            const uint8_t* px = p.at(x, y);
            // Black counts as background, so inked does not depend on the colour passed in.
            if (px[0] == 0 && px[1] == 0 && px[2] == 0)
                continue;
            ++box.inked;
            if (px[0] == colour[0] && px[1] == colour[1] && px[2] == colour[2])
                ++box.full;
            // Blended over black, every channel scales by the same coverage.
            for (int c = 0; c < 3; ++c) {
                // Only channels that are zero in the text colour can betray a wrong hue: for {255,
                // 0, 0}, a pixel {90, 0, 0} is a soft edge, while {90, 5, 0} adds one.
                if (colour[c] == 0 && px[c] != 0)
                    ++box.off_colour;
            }
        }
    }
    return box;
}

} // namespace

TEST(TextRasterizer, PutsTheGlyphsInTheColourWithCoverageAsAlpha)
{
    TextItem item;
    item.font = "DejaVu Sans";
    item.size = 24;
    item.red = 10, item.green = 200, item.blue = 30;
    item.rect = {0, 0, 120, 40};
    item.text = "Hé 1";
    RgbaPicture picture;
    ASSERT_TRUE(rasterize_text(item, &picture));
    ASSERT_EQ(picture.width, 120);
    ASSERT_EQ(picture.height, 40);
    int covered = 0, opaque = 0;
    for (int y = 0; y < 40; ++y) {
        for (int x = 0; x < 120; ++x) {
            const uint8_t* p = picture.at(x, y);
            // The colour is expected in every pixel, even where alpha is 0.
            EXPECT_EQ(p[1], 200);
            covered += p[3] != 0;
            opaque += p[3] == 255;
        }
    }
    EXPECT_GT(opaque, 50);
    // More covered than opaque pixels means that some edges have partial coverage.
    EXPECT_GT(covered, opaque);
    // Nothing right of the text's advance (four glyphs at 24 px stay well under 100 px).
    for (int y = 0; y < 40; ++y)
        for (int x = 100; x < 120; ++x)
            EXPECT_EQ(picture.at(x, y)[3], 0);
}

TEST(TextRasterizer, RefusesEmptyOrHugeRectanglesAndSurvivesBadUtf8)
{
    TextItem item;
    item.text = "x";
    RgbaPicture picture;
    // The widths are 0, 4 - 5 = -1, and 5000, which is over the rasteriser's limit of 4096.
    for (TextRect r : {TextRect{0, 0, 0, 10}, TextRect{5, 5, 4, 10}, TextRect{0, 0, 5000, 10}}) {
        item.rect = r;
        EXPECT_FALSE(rasterize_text(item, &picture));
    }
    item.rect = {0, 0, 64, 20};
    item.font = "no such family anywhere"; // fontconfig falls back to a default font
    // Decodes to 'a' and three replacements: ff starts no sequence, c3 is not followed by a
    // continuation byte, and e2 82 lacks its third byte.
    item.text = std::string("a\xff\xc3\xe2\x82", 5);
    EXPECT_TRUE(rasterize_text(item, &picture));
    item.text = std::string("\xf0\x9f", 2); // cut off at the end
    EXPECT_TRUE(rasterize_text(item, &picture));
}

TEST(TextLayer, DrawsTextInItsRectangleAndColourAndCachesIt)
{
    const int W = 200, H = 100;
    const WindowHandle handle = create_offscreen_target(W, H);
    auto view = View::create(handle, GlProfile::Compatibility);
    ASSERT_TRUE(view);
    TextLayer layer(36);
    TextItem item;
    item.font = "DejaVu Sans";
    item.size = 20;
    item.red = 255, item.green = 0, item.blue = 0;
    item.rect = {30, 50, 170, 80};
    item.text = "Camera 01";
    ASSERT_TRUE(layer.set(35, item));
    // With 36 slots the last valid index is 35.
    EXPECT_FALSE(layer.set(36, item));

    auto draw = [&] {
        ASSERT_TRUE(view->lock());
        vqplat_test::draw_solid(W, H, {0, 0, 0});
        layer.draw(W, H);
        EXPECT_EQ(glGetError(), GL_NO_ERROR);
        ASSERT_TRUE(view->present());
        view->unlock();
    };
    draw();
    RgbaPicture picture;
    ASSERT_TRUE(read_offscreen_picture(handle, &picture));
    const Box inside = survey(picture, item.rect, {255, 0, 0});
    EXPECT_GT(inside.inked, 100);
    EXPECT_GT(inside.full, 20);
    EXPECT_EQ(inside.off_colour, 0);
    EXPECT_EQ(survey(picture, {0, 0, W, H}, {255, 0, 0}).inked, inside.inked); // nothing outside

    // Unchanged: drawn from the cache. Colour and place changes rasterise again.
    draw();
    EXPECT_EQ(layer.rasterizations(), 1);
    item.green = 255;
    // Same 140 x 30 size as before, at a new place. Both changes arrive in one set(), so they cost
    // one rasterisation.
    item.rect = {0, 0, 140, 30};
    layer.set(35, item);
    draw();
    EXPECT_EQ(layer.rasterizations(), 2);
    ASSERT_TRUE(read_offscreen_picture(handle, &picture));
    const Box moved = survey(picture, item.rect, {255, 255, 0});
    EXPECT_GT(moved.full, 20);
    EXPECT_EQ(moved.off_colour, 0);
    EXPECT_EQ(survey(picture, {0, 0, W, H}, {255, 255, 0}).inked, moved.inked);

    layer.hide(35);
    // Hiding only changes the slot; the text leaves the picture with the next draw.
    draw();
    ASSERT_TRUE(read_offscreen_picture(handle, &picture));
    EXPECT_EQ(survey(picture, {0, 0, W, H}, {0, 0, 0}).inked, 0);
    // release() deletes GL textures, so it runs while the view is locked, like draw().
    ASSERT_TRUE(view->lock());
    layer.release();
    view->unlock();
    destroy_offscreen_target(handle);
}
