// A rectangle in window pixels becomes the crop in picture pixels: left and top
// offsets, right and bottom margins, each computed in double precision and truncated
// toward zero.
#include "adapter/QZKAdapter.h"
#include "adapter/QZKViewArea.h"

#include "adapter_test_util.h"

#include <gtest/gtest.h>

#include <climits>

namespace {

struct ViewAreaCase {
    tagMYRECT rect; // left, top, right, bottom in window pixels
    int width, height;
    int pictureWidth, pictureHeight;
    QZKPictureCrop crop; // left, right, top, bottom in picture pixels
};

TEST(AdapterViewArea, WindowRectangleToPictureCrop)
{
    const ViewAreaCase cases[] = {
        // The whole window shows the whole picture.
        {{0, 0, 800, 600}, 800, 600, 1920, 1080, {0, 0, 0, 0}},
        // The middle quarter of the window: a quarter off each side.
        {{200, 150, 600, 450}, 800, 600, 1920, 1080, {480, 480, 270, 270}},
        // Truncation toward zero: 1/3 x 1000 = 333.33 -> 333; (1 - 2/3) x 1000 = 333.33 -> 333.
        {{1, 1, 2, 2}, 3, 3, 1000, 1000, {333, 333, 333, 333}},
        // 0.1 x 704 = 70.4 -> 70; (1 - 0.9) x 704 = 70.39999 -> 70; 0.5 x 576 -> 288.
        {{10, 50, 90, 50}, 100, 100, 704, 576, {70, 70, 288, 288}},
        // Picture smaller than the window.
        {{100, 100, 300, 200}, 400, 400, 352, 288, {88, 88, 72, 144}},
        // A rectangle beyond the window gives negative margins (the library crops nothing there).
        {{-40, 0, 440, 400}, 400, 400, 400, 400, {-40, -40, 0, 0}},
        // Far outside a tiny window: held within the int range, never an overflow.
        {{INT_MAX, 0, INT_MIN, 1}, 1, 1, 16384, 16384, {INT_MAX, INT_MAX, 0, 0}},
    };
    for (const ViewAreaCase& c : cases) {
        const QZKPictureCrop got = QZKCropFromWindowRect(c.rect, c.width, c.height, c.pictureWidth, c.pictureHeight);
        EXPECT_EQ(got.left, c.crop.left) << c.rect.left << "," << c.rect.top << "," << c.rect.right << ","
                                         << c.rect.bottom;
        EXPECT_EQ(got.right, c.crop.right) << c.rect.right;
        EXPECT_EQ(got.top, c.crop.top) << c.rect.top;
        EXPECT_EQ(got.bottom, c.crop.bottom) << c.rect.bottom;
    }
}

// Without a picture (no renderer has shown one) a window rectangle cannot be turned
// into picture pixels: the adapter answers 1 and asks for no view area.
TEST(AdapterViewArea, NoPictureSizeGivesOne)
{
    auto handle = vqadaptertest::HandleWithAdapter(true);
    tagMYRECT rect{0, 0, 10, 10};
    EXPECT_EQ(QZKAdapterSetViewArea(handle.get(), 0, rect, 10, 10, 0), 1) << "play 0 is refused first";
    EXPECT_EQ(handle->adapter->SetViewArea(0, rect, 10, 10, 0), 1) << "picture size 0 x 0";
    // Width or height 0 passes the rectangle through to the play library, which
    // refuses a NULL instance with -1.
    EXPECT_EQ(handle->adapter->SetViewArea(0, rect, 0, 10, 0), -1);
    EXPECT_EQ(handle->adapter->SetViewArea(0, rect, 10, 0, 0), -1);
}

} // namespace
