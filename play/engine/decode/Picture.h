// The two records that carry a decoded picture from decoding to pacing, drawing,
// snapshots and views: the picture description and the self-contained picture block
// (frame header copy, description, I420 pixels in one heap allocation).
#pragma once

#include <cstddef>
#include <cstdint>

#include "vq_frame.h"

#pragma pack(push, 8)
// Decoded picture description (56 bytes).
typedef struct __VQ_DEC_FRAME_S__ {
    uint8_t* plane0;       // Y
    uint8_t* plane1;       // U, or the interleaved chroma of a two-plane picture
    uint8_t* plane2;       // V; null for a two-plane (NV12) picture
    void* hardwareFrame;   // decoder's hardware frame; null for software pictures
    int width;
    int height;
    int stride0;           // bytes per row of plane 0
    int stride1;           // bytes per row of planes 1 and 2
    uint8_t libraryPicture; // 1: built by the library (black picture, placeholder)
    uint8_t reserved0;
    uint8_t channel;
    uint8_t newDecoder;    // 1 on the first picture after a decoder was created
    uint8_t placeholder;   // 1 for the placeholder picture
    uint8_t noDisplay;     // non-zero: the decode task discards the picture
    uint8_t reserved1[2];
} __VQ_DEC_FRAME_S__;

// One picture block: the frame header, the description, then the pixels.
typedef struct __VQ_PICTURE_S__ {
    VQFrameHead head;
    __VQ_DEC_FRAME_S__ dec;
} __VQ_PICTURE_S__;
#pragma pack(pop)

static_assert(sizeof(__VQ_DEC_FRAME_S__) == 56, "picture description is 56 bytes");
static_assert(offsetof(__VQ_DEC_FRAME_S__, libraryPicture) == 48, "flag bytes after the strides");
static_assert(sizeof(__VQ_PICTURE_S__) == 96, "pixels begin at byte 96");

namespace vq {

// Chroma planes of an I420 picture cover odd sizes by rounding up.
inline int ChromaWidth(int width) { return (width + 1) / 2; }
inline int ChromaHeight(int height) { return (height + 1) / 2; }

// Bytes of a software picture block of this size (header, description, Y, U, V and
// 8 spare bytes), or 0 when the size is not a picture (not positive, or too large).
size_t PictureBlockSize(int width, int height);

// A software picture block for the size, its header copied from `head`, its planes
// pointed into the block with strides width and ChromaWidth(width); pixels uninitialised.
// Null when the size is not a picture or memory is short.
__VQ_PICTURE_S__* AllocPicture(const VQFrameHead& head, int width, int height);

// Copies the planes that `dec` describes (I420 with three planes, NV12 with two) into the
// I420 planes of `picture`, which has the same width and height; false when `dec` has no
// planes.
bool CopyToPicture(const __VQ_DEC_FRAME_S__& dec, __VQ_PICTURE_S__* picture);

} // namespace vq

// Releases a decoder's hardware frame (nothing for null).
void ZKFreeAVFrame(void* hardwareFrame);
// Releases a picture's hardware frame, then the block (nothing for null). Large blocks
// are kept, within a bound, for the next AllocPicture of about their size.
void ZKFreePicture(__VQ_PICTURE_S__* picture);
