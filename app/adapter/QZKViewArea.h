// Turns a rectangle in window pixels into the crop that the play library's view-area
// call takes: left and top offsets and right and bottom margins in picture pixels.
#pragma once

#include "adapter/QZKAdapterTypes.h"

struct QZKPictureCrop {
    int left;    // picture pixels cut from the left edge
    int right;   // ... from the right edge
    int top;
    int bottom;
};

// width and height are the window's size and must not be 0; pictureWidth and
// pictureHeight the picture's. Each value is computed in double precision and
// truncated toward zero (held within the int range).
QZKPictureCrop QZKCropFromWindowRect(const tagMYRECT& rect, int width, int height, int pictureWidth,
                                     int pictureHeight);
