// The one builder of frame headers for frames this library makes itself (from foreign
// containers, sound capture, placeholder pictures): plain magic, channel and flags 0,
// both time fields the same, and the media head given whole.
#pragma once

#include <cstdint>
#include <cstring>

#include "vq_frame.h"

namespace vq {

inline VQFrameHead MakeFrameHead(uint8_t type, uint8_t codec, uint32_t frameNo, uint32_t frameSize, uint64_t timeUs)
{
    VQFrameHead head;
    std::memset(&head, 0, sizeof head);
    std::memcpy(head.Magic, VQ_FRAME_MAGIC_PLAIN, 4);
    head.FrameType = type;
    head.Codec = codec;
    head.FrameNo = frameNo;
    head.FrameSize = frameSize;
    head.Time = head.Time2 = timeUs;
    return head;
}

inline VQFrameHead MakeVideoFrameHead(uint8_t type, uint8_t codec, uint32_t frameNo, uint32_t frameSize,
                                      uint64_t timeUs, const VQVideoHead& video)
{
    VQFrameHead head = MakeFrameHead(type, codec, frameNo, frameSize, timeUs);
    head.VideoHead = video;
    return head;
}

inline VQFrameHead MakeAudioFrameHead(uint8_t type, uint8_t codec, uint32_t frameNo, uint32_t frameSize,
                                      uint64_t timeUs, const VQAudioHead& audio)
{
    VQFrameHead head = MakeFrameHead(type, codec, frameNo, frameSize, timeUs);
    head.AudioHead = audio;
    return head;
}

} // namespace vq
