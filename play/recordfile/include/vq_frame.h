/*
 * The frame record: one coded video picture or one block of coded sound,
 * a fixed 40-byte little-endian header followed directly by the payload.
 * The same bytes travel between record files, play instances and devices,
 * so the layout is fixed here once and checked at compile time.
 * This header compiles as C and as C++.
 */
#ifndef VQ_FRAME_H
#define VQ_FRAME_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define VQ_FRAME_HEAD_SIZE 40
/* Customary capacity of a frame buffer: 2 MiB of payload plus the header. */
#define VQ_FRAME_BUFFER_CAPACITY (2 * 1024 * 1024 + VQ_FRAME_HEAD_SIZE)

/* Magic texts; they differ only in the fourth character. */
#define VQ_FRAME_MAGIC_PLAIN "ZKFm"
#define VQ_FRAME_MAGIC_ENCRYPTED "ZKFe"

/* Frame-type letters. */
enum {
    VQ_FRAME_I = 'I', /* key frame */
    VQ_FRAME_P = 'P', /* predicted frame */
    VQ_FRAME_V = 'V', /* virtual key frame: needs only the last I frame */
    VQ_FRAME_A = 'A', /* sound */
    VQ_FRAME_J = 'J', /* key frame encrypted by the device, AES-128 */
    VQ_FRAME_K = 'K', /* key frame encrypted by the device, AES-256 */
    VQ_FRAME_B = 'B', /* sound encrypted by the device, AES-128 */
    VQ_FRAME_C = 'C'  /* sound encrypted by the device, AES-256 */
};

/* Codec numbers written by this system; devices send the others of the tables. */
enum {
    VQ_CODEC_H264 = 2,
    VQ_CODEC_H265 = 8,
    VQ_CODEC_MJPEG = 4,

    VQ_ACODEC_PCM = 0,
    VQ_ACODEC_ALAW = 1,
    VQ_ACODEC_ULAW = 2,
    VQ_ACODEC_ADPCM = 3,
    VQ_ACODEC_G726_16 = 4,
    VQ_ACODEC_G726_24 = 5,
    VQ_ACODEC_G726_32 = 6,
    VQ_ACODEC_G726_40 = 7,
    VQ_ACODEC_AAC = 10,
    VQ_ACODEC_ADPCM_IMA = 35,
    VQ_ACODEC_G726_16_ALT = 36,
    VQ_ACODEC_G726_24_ALT = 37,
    VQ_ACODEC_G726_32_ALT = 38,
    VQ_ACODEC_G726_40_ALT = 39,
    VQ_ACODEC_FLAC = 200
};

/* Bit 0 of Flags: the frame is handed out only so that the frames after it decode. */
#define VQ_FRAME_FLAG_REFERENCE_ONLY 0x01
/* Bit 13 of the video picture flags: a fisheye picture. */
#define VQ_PICTURE_FLAG_FISHEYE 0x2000

#pragma pack(push, 1)
typedef struct VQVideoHead {
    uint16_t Width;
    uint16_t Height;
    uint8_t FrameRate;
    uint8_t Reserved;
    uint16_t PictureFlags;
} VQVideoHead;

typedef struct VQAudioHead {
    uint32_t SampleRate;
    uint8_t Channels;
    uint8_t BitsPerSample;
    uint16_t PackLen;
} VQAudioHead;

typedef struct VQFrameHead {
    char Magic[4];
    uint8_t FrameType;
    uint8_t Codec;
    uint8_t Channel;
    uint8_t Flags;
    uint32_t FrameNo;
    uint32_t FrameSize;
    uint64_t Time;
    uint64_t Time2;
    union {
        VQVideoHead VideoHead;
        VQAudioHead AudioHead;
    };
} VQFrameHead;

/* One frame: the header, then FrameSize payload bytes in the same buffer. */
typedef struct __VQ_FRAME_S__ {
    VQFrameHead frame_head;
} __VQ_FRAME_S__;

/* Trailer of a stored, partly encrypted frame: tag, total length, then Length - 8 bytes. */
typedef struct VQFrameTail {
    char Tag[4];
    uint32_t Length;
} VQFrameTail;
#pragma pack(pop)

#ifdef __cplusplus
#define VQ_STATIC_ASSERT(c, m) static_assert(c, m)
#else
#define VQ_STATIC_ASSERT(c, m) _Static_assert(c, m)
#endif
VQ_STATIC_ASSERT(sizeof(VQFrameHead) == 40, "frame header is 40 bytes");
VQ_STATIC_ASSERT(sizeof(VQVideoHead) == 8 && sizeof(VQAudioHead) == 8, "media heads are 8 bytes");
VQ_STATIC_ASSERT(__builtin_offsetof(VQFrameHead, FrameType) == 4, "FrameType at 4");
VQ_STATIC_ASSERT(__builtin_offsetof(VQFrameHead, Codec) == 5, "Codec at 5");
VQ_STATIC_ASSERT(__builtin_offsetof(VQFrameHead, Channel) == 6, "Channel at 6");
VQ_STATIC_ASSERT(__builtin_offsetof(VQFrameHead, Flags) == 7, "Flags at 7");
VQ_STATIC_ASSERT(__builtin_offsetof(VQFrameHead, FrameNo) == 8, "FrameNo at 8");
VQ_STATIC_ASSERT(__builtin_offsetof(VQFrameHead, FrameSize) == 12, "FrameSize at 12");
VQ_STATIC_ASSERT(__builtin_offsetof(VQFrameHead, Time) == 16, "Time at 16");
VQ_STATIC_ASSERT(__builtin_offsetof(VQFrameHead, Time2) == 24, "Time2 at 24");
VQ_STATIC_ASSERT(__builtin_offsetof(VQFrameHead, VideoHead) == 32, "media head at 32");
VQ_STATIC_ASSERT(__builtin_offsetof(VQFrameHead, AudioHead.PackLen) == 38, "PackLen at 38");
VQ_STATIC_ASSERT(__builtin_offsetof(VQFrameHead, VideoHead.PictureFlags) == 38, "picture flags at 38");
VQ_STATIC_ASSERT(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the frame layout is little-endian");

/* Kind of video coding a codec number selects. */
typedef enum VQVideoCoding {
    VQ_CODING_NONE = 0,
    VQ_CODING_H264,
    VQ_CODING_H265,
    VQ_CODING_MJPEG
} VQVideoCoding;

static inline VQVideoCoding vq_video_coding(uint8_t codec)
{
    switch (codec) {
    case 1: case 2: case 9: return VQ_CODING_H264;
    case 7: case 8: case 10: return VQ_CODING_H265;
    case 4: case 5: return VQ_CODING_MJPEG;
    default: return VQ_CODING_NONE;
    }
}

static inline int vq_is_video_frame(uint8_t type)
{
    return type == VQ_FRAME_I || type == VQ_FRAME_P || type == VQ_FRAME_V || type == VQ_FRAME_J ||
           type == VQ_FRAME_K;
}

static inline int vq_is_audio_frame(uint8_t type)
{
    return type == VQ_FRAME_A || type == VQ_FRAME_B || type == VQ_FRAME_C;
}

/* I and V frames are the key frames of indexes and seeking. */
static inline int vq_is_key_frame(uint8_t type)
{
    return type == VQ_FRAME_I || type == VQ_FRAME_V;
}

static inline int vq_has_frame_magic(const VQFrameHead* head)
{
    return head->Magic[0] == 'Z' && head->Magic[1] == 'K' && head->Magic[2] == 'F' &&
           (head->Magic[3] == 'm' || head->Magic[3] == 'e');
}

/* Length of a stored record: header and payload rounded up to 8 bytes, in 64 bits. */
static inline uint64_t vq_padded_record_length(uint32_t frame_size)
{
    return ((uint64_t)frame_size + VQ_FRAME_HEAD_SIZE + 7u) & ~(uint64_t)7u;
}

#ifdef __cplusplus
}
#endif

#endif
