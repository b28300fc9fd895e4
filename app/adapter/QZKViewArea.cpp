#include "adapter/QZKViewArea.h"

#include <climits>
#include <cmath>

namespace {

// Truncates toward zero; values beyond the int range (a rectangle far outside a tiny
// window) are held at its ends instead of overflowing the conversion.
int TruncateToInt(double value)
{
    if (std::isnan(value))
        return 0;
    if (value >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (value <= static_cast<double>(INT_MIN))
        return INT_MIN;
    return static_cast<int>(value);
}

} // namespace

QZKPictureCrop QZKCropFromWindowRect(const tagMYRECT& rect, int width, int height, int pictureWidth,
                                     int pictureHeight)
{
    const double w = width;
    const double h = height;
    QZKPictureCrop crop;
    crop.left = TruncateToInt(rect.left / w * pictureWidth);
    crop.right = TruncateToInt((1.0 - rect.right / w) * pictureWidth);
    crop.top = TruncateToInt(rect.top / h * pictureHeight);
    crop.bottom = TruncateToInt((1.0 - rect.bottom / h) * pictureHeight);
    return crop;
}
