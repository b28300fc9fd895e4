// On-screen text: FreeType glyphs of a fontconfig-matched font, rasterised into RGBA
// pictures, and a per-view layer of text slots that keeps each slot's texture until its
// text, font, colour or place changes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/vq_offscreen.h"

namespace vqplat {

struct TextRect {
    int left = 0, top = 0, right = 0, bottom = 0; // pixels, origin at the view's top left
    bool operator==(const TextRect& o) const
    {
        return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
    }
};

struct TextItem {
    std::string font;    // family name as fontconfig reads it ("DejaVu Sans", "Helvetica")
    int size = 12;       // pixel height of the em
    uint8_t red = 255, green = 255, blue = 255;
    TextRect rect;
    std::string text;    // UTF-8; "\n" starts a new line
    bool operator==(const TextItem& o) const
    {
        return font == o.font && size == o.size && red == o.red && green == o.green && blue == o.blue &&
               rect == o.rect && text == o.text;
    }
    bool operator!=(const TextItem& o) const { return !(*this == o); }
};

// The text in the colour, alpha = glyph coverage, laid out from the top left of a picture
// of the rectangle's size and clipped to it. False for an empty rectangle, a rectangle over
// 4096 pixels either way, or when no font can be loaded. Thread-safe.
bool rasterize_text(const TextItem& item, RgbaPicture* picture);

// Text slots of one view, drawn with the fixed-function pipeline: use only inside the
// view's lock, on a compatibility context. release() before the view goes.
class TextLayer {
public:
    explicit TextLayer(int slots);
    ~TextLayer();
    TextLayer(const TextLayer&) = delete;
    TextLayer& operator=(const TextLayer&) = delete;

    int slots() const { return static_cast<int>(m_slots.size()); }
    // Shows the slot with the item (it is drawn from the next draw()).
    bool set(int slot, const TextItem& item);
    void hide(int slot);
    void hide_all();
    // Draws every shown slot over what is in the buffer, for a view of the given size.
    void draw(int view_width, int view_height);
    // Deletes the textures (context current).
    void release();
    // Rasterisations done so far: a slot is rasterised again only when its item changed.
    int rasterizations() const { return m_rasterizations; }

private:
    struct Slot {
        bool shown = false;
        TextItem item;
        bool cached = false; // texture holds `cached_item`
        TextItem cached_item;
        unsigned texture = 0;
        int width = 0, height = 0;
    };
    std::vector<Slot> m_slots;
    int m_rasterizations = 0;
};

} // namespace vqplat
