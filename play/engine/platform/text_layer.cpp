/*
 * Keeps a fixed number of text slots and draws the shown ones as textured quads over the current
 * GL picture. Setting and hiding only change slot state; draw() rasterises an item when it differs
 * from the one its texture was made from. Both draw() and release() make GL calls and need the
 * context that owns the textures to be current.
 */
#include <GL/gl.h>

#include "platform/vq_text.h"

namespace vqplat {

TextLayer::TextLayer(int slots) : m_slots(static_cast<size_t>(slots > 0 ? slots : 0)) {}

// Makes no GL call of its own, so release() has to come first, while the context is current.
TextLayer::~TextLayer() = default;

bool TextLayer::set(int slot, const TextItem& item)
{
    if (slot < 0 || slot >= slots())
        return false;
    m_slots[slot].shown = true;
    m_slots[slot].item = item;
    return true;
}

// The texture and cached item stay, so showing the same item again needs no rasterising.
void TextLayer::hide(int slot)
{
    if (slot >= 0 && slot < slots())
        m_slots[slot].shown = false;
}

void TextLayer::hide_all()
{
    for (Slot& slot : m_slots)
        slot.shown = false;
}

void TextLayer::release()
{
    for (Slot& slot : m_slots) {
        if (slot.texture)
            glDeleteTextures(1, &slot.texture);
        // Forgetting the texture and the cache together makes the next draw() build both again for
        // slots still shown.
        slot.texture = 0;
        slot.cached = false;
    }
}

void TextLayer::draw(int view_width, int view_height)
{
    if (view_width <= 0 || view_height <= 0)
        return;
    // The matrices are not part of these attribute groups, so they are pushed separately below.
    glPushAttrib(GL_ENABLE_BIT | GL_COLOR_BUFFER_BIT | GL_TEXTURE_BIT | GL_VIEWPORT_BIT | GL_TRANSFORM_BIT);
    glPushClientAttrib(GL_CLIENT_PIXEL_STORE_BIT);
    glViewport(0, 0, view_width, view_height);
    glMatrixMode(GL_PROJECTION);
    glPushMatrix();
    glLoadIdentity();
    glOrtho(0, view_width, view_height, 0, -1, 1); // y grows downwards, as the rectangles do
    glMatrixMode(GL_MODELVIEW);
    glPushMatrix();
    glLoadIdentity();
    glDisable(GL_DEPTH_TEST);
    glEnable(GL_TEXTURE_2D);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    // Colour and alpha come from the texture alone, whatever colour the caller had set.
    glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    // The picture's rows are tightly packed; a row length left by the caller would skew the
    // upload.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);

    for (Slot& slot : m_slots) {
        if (!slot.shown)
            continue;
        if (!slot.cached || slot.cached_item != slot.item) {
            RgbaPicture picture;
            ++m_rasterizations;
            // Recorded before the attempt, so an item that fails is not tried again on each draw.
            slot.cached_item = slot.item;
            slot.cached = true;
            if (!rasterize_text(slot.item, &picture)) {
                // Zero width keeps an older texture of this slot from being drawn for the failed
                // item.
                slot.width = slot.height = 0;
                continue;
            }
            if (!slot.texture)
                glGenTextures(1, &slot.texture);
            glBindTexture(GL_TEXTURE_2D, slot.texture);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
            glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, picture.width, picture.height, 0, GL_RGBA, GL_UNSIGNED_BYTE,
                         picture.pixels.data());
            slot.width = picture.width;
            slot.height = picture.height;
        }
        if (!slot.texture || slot.width <= 0)
            continue;
        const float l = static_cast<float>(slot.item.rect.left);
        const float t = static_cast<float>(slot.item.rect.top);
        // One texel per pixel: a 140 x 30 picture at left 30, top 50 spans to 170, 80.
        const float r = l + static_cast<float>(slot.width);
        const float b = t + static_cast<float>(slot.height);
        glBindTexture(GL_TEXTURE_2D, slot.texture);
        glBegin(GL_QUADS);
        glTexCoord2f(0, 0);
        glVertex2f(l, t);
        glTexCoord2f(1, 0);
        glVertex2f(r, t);
        glTexCoord2f(1, 1);
        glVertex2f(r, b);
        glTexCoord2f(0, 1);
        glVertex2f(l, b);
        glEnd();
    }

    // The attributes are popped last because they also restore the caller's matrix mode, which
    // these calls change.
    glMatrixMode(GL_MODELVIEW);
    glPopMatrix();
    glMatrixMode(GL_PROJECTION);
    glPopMatrix();
    glPopClientAttrib();
    glPopAttrib();
}

} // namespace vqplat
