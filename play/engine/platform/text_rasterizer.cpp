/*
 * Turns a text item into an RGBA picture the size of its rectangle, with the text colour in every
 * pixel and the glyph coverage as alpha. The text is decoded from UTF-8, a face is found through
 * fontconfig and loaded by FreeType, and each glyph is merged into the alpha channel along a
 * moving pen. Faces are cached by family for the life of the process and shared by all callers, so
 * one lock covers the whole of the font work.
 */
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/vq_text.h"

namespace vqplat {

namespace {

// Bounds a picture to 4096 x 4096 x 4 bytes, which is 64 MiB.
constexpr int kMaxTextSide = 4096;
constexpr int kMaxFontSize = 512;
constexpr uint32_t kReplacement = 0xfffd;

// Code points of UTF-8 text; a malformed sequence gives one replacement character.
std::vector<uint32_t> decode_utf8(const std::string& text)
{
    std::vector<uint32_t> out;
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        int extra = 0;
        uint32_t cp = 0;
        // Smallest code point that needs this sequence length; anything lower is an overlong form,
        // such as c0 80 for 0.
        uint32_t min = 0;
        if (c < 0x80) {
            cp = c;
        } else if ((c & 0xe0) == 0xc0) {
            extra = 1, cp = c & 0x1f, min = 0x80;
        } else if ((c & 0xf0) == 0xe0) {
            extra = 2, cp = c & 0x0f, min = 0x800;
        } else if ((c & 0xf8) == 0xf0) {
            extra = 3, cp = c & 0x07, min = 0x10000;
        } else {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        // i + extra is the index of the sequence's last byte: f0 at 0 in a two-byte text needs
        // index 3.
        if (i + static_cast<size_t>(extra) >= n) { // cut off at the end
            out.push_back(kReplacement);
            break;
        }
        bool ok = true;
        for (int k = 1; ok && k <= extra; ++k) {
            if ((p[i + k] & 0xc0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (p[i + k] & 0x3f);
        }
        // For e2 82 ac, cp goes 0x2, 0x82, 0x20ac and passes. Overlong forms, surrogates and
        // values past the Unicode range do not.
        if (!ok || cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            out.push_back(kReplacement);
            // Steps over the lead byte only, so c3 41 still yields the 'A' after the replacement.
            ++i;
            continue;
        }
        out.push_back(cp);
        i += static_cast<size_t>(extra) + 1;
    }
    return out;
}

// FreeType faces are not safe across threads: one lock for all rasterising.
struct Fonts {
    std::mutex mutex;
    FT_Library library = nullptr;
    bool fontconfig_ready = false;
    std::map<std::string, FT_Face> by_family; // null: the family has no usable font
};

Fonts& fonts()
{
    static Fonts* instance = new Fonts(); // lives to the end of the process
    return *instance;
}

// The caller holds the mutex. The cache owns the face, so callers must not free it.
FT_Face face_for(Fonts& f, const std::string& family)
{
    auto found = f.by_family.find(family);
    if (found != f.by_family.end())
        return found->second;
    FT_Face face = nullptr;
    if (!f.library && FT_Init_FreeType(&f.library) != 0)
        f.library = nullptr;
    if (!f.fontconfig_ready)
        f.fontconfig_ready = FcInit() == FcTrue;
    if (f.library && f.fontconfig_ready) {
        FcPattern* pattern = FcPatternCreate();
        if (!family.empty())
            FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
        // Any pixel size may be asked for, which fixed-size bitmap fonts could not meet.
        FcPatternAddBool(pattern, FC_SCALABLE, FcTrue);
        FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
        FcDefaultSubstitute(pattern);
        FcResult result = FcResultNoMatch;
        // Gives the closest font rather than an exact one, so an unknown family usually still gets
        // a face.
        FcPattern* match = FcFontMatch(nullptr, pattern, &result);
        FcChar8* file = nullptr;
        int index = 0;
        if (match && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
            FcPatternGetInteger(match, FC_INDEX, 0, &index);
            if (FT_New_Face(f.library, reinterpret_cast<const char*>(file), index, &face) != 0)
                face = nullptr;
        }
        // The file name belongs to the match, so this has to wait until the face is opened.
        if (match)
            FcPatternDestroy(match);
        FcPatternDestroy(pattern);
    }
    // A failure is stored as null too, and that family is not looked up again.
    f.by_family[family] = face;
    return face;
}

void blend_glyph(const FT_Bitmap& bitmap, int left, int top, RgbaPicture* picture)
{
    for (unsigned row = 0; row < bitmap.rows; ++row) {
        const int y = top + static_cast<int>(row);
        if (y < 0 || y >= picture->height)
            continue;
        // Pitch is the signed distance between rows and may exceed the width; the cast keeps the
        // product signed.
        const unsigned char* src = bitmap.buffer + static_cast<ptrdiff_t>(row) * bitmap.pitch;
        for (unsigned col = 0; col < bitmap.width; ++col) {
            const int x = left + static_cast<int>(col);
            if (x < 0 || x >= picture->width)
                continue;
            uint8_t* p = &picture->pixels[(static_cast<size_t>(y) * picture->width + x) * 4];
            p[3] = std::max(p[3], src[col]); // overlapping glyphs keep the stronger cover
        }
    }
}

} // namespace

bool rasterize_text(const TextItem& item, RgbaPicture* picture)
{
    if (!picture)
        return false;
    const int width = item.rect.right - item.rect.left;
    const int height = item.rect.bottom - item.rect.top;
    // Refused before the picture is touched, so the caller's old contents remain.
    if (width <= 0 || height <= 0 || width > kMaxTextSide || height > kMaxTextSide)
        return false;
    const int size = std::clamp(item.size, 1, kMaxFontSize);

    Fonts& f = fonts();
    // Held to the end, because the pixel size and the glyph slot live in the shared face.
    std::lock_guard<std::mutex> lock(f.mutex);
    FT_Face face = face_for(f, item.font);
    if (!face || FT_Set_Pixel_Sizes(face, 0, static_cast<FT_UInt>(size)) != 0)
        return false;

    picture->width = width;
    picture->height = height;
    picture->pixels.assign(static_cast<size_t>(width) * height * 4, 0);
    // FreeType's metrics are in 1/64 pixel, so 1152 >> 6 gives 18.
    const int ascender = static_cast<int>(face->size->metrics.ascender >> 6);
    const int line_height = std::max(1, static_cast<int>(face->size->metrics.height >> 6));
    int pen_x = 0;
    int baseline = ascender;
    for (uint32_t cp : decode_utf8(item.text)) {
        if (cp == '\n') {
            pen_x = 0;
            baseline += line_height;
            continue;
        }
        // Stops once a line's top is below the picture: at height 40 and line height 28, tops 0
        // and 28 are drawn and 56 ends the loop.
        if (baseline - ascender >= height)
            break;
        // A character the font lacks gives index 0, the font's missing-glyph shape.
        FT_UInt glyph = FT_Get_Char_Index(face, cp);
        if (FT_Load_Glyph(face, glyph, FT_LOAD_RENDER) != 0)
            continue;
        const FT_GlyphSlot slot = face->glyph;
        // bitmap_top counts upwards from the baseline: baseline 18 and top 15 start at row 3.
        // Lines do not wrap; what passes the right edge is clipped.
        if (slot->bitmap.pixel_mode == FT_PIXEL_MODE_GRAY)
            blend_glyph(slot->bitmap, pen_x + slot->bitmap_left, baseline - slot->bitmap_top, picture);
        pen_x += static_cast<int>(slot->advance.x >> 6);
    }
    // Alpha is left alone, so soft edges blend with the pure text colour.
    for (size_t i = 0; i < picture->pixels.size(); i += 4) {
        picture->pixels[i] = item.red;
        picture->pixels[i + 1] = item.green;
        picture->pixels[i + 2] = item.blue;
    }
    return true;
}

} // namespace vqplat
