// One receive step of each binary-protocol stream worker (alarm stream, talk, record play,
// download): the next V1 message (RecvFrameV1) or V0 pack (RecvPack, assembled into frames)
// from the socket, and which part of it the worker may hand on. Apart from the workers, so
// that what a device sends reaches the same code without a login.
#pragma once

#include <cstddef>
#include <cstdint>

#include "vq_common/vq_media_pack.h"

class VQSyncSocketWrapper;

namespace vqnet {

// An alarm frame's payload, as far as its header announces and no further.
struct alarm_stream_frame {
    const std::uint8_t* body = nullptr; // null: nothing to hand on this step
    unsigned length = 0;
    unsigned kind = 0;
};
// False when the socket ended or failed.
bool alarm_stream_step(VQSyncSocketWrapper& socket, bool v1, FrameBuf& buf, PackBuf& pack, alarm_stream_frame& out);

// True when `frame` holds a whole frame: at least the 40-byte header and the payload its
// header announces; `whole` then gets header plus payload.
bool talk_frame_length(const void* frame, unsigned length, std::size_t& whole);

enum class talk_step { ended, nothing, heartbeat, frame };
struct talk_received {
    const std::uint8_t* frame = nullptr; // with talk_step::frame: header and payload, `whole` bytes
    std::size_t whole = 0;
    bool v1_frame = false;          // a V1 frame message came (whole or not)
    unsigned cipher_length = 0;     // its cipher length
};
// In half duplex nothing is handed on: heartbeats are only noticed.
talk_step talk_receive_step(VQSyncSocketWrapper& socket, bool v1, bool half, FrameBuf& buf, PackBuf& pack,
                            talk_received& out);

// Record play: the message or pack kind (notices) and a completed frame, if any.
struct play_received {
    unsigned kind = 0;
    const std::uint8_t* frame = nullptr;
    std::size_t length = 0;
    bool v1_frame = false;
    unsigned cipher_length = 0;
};
constexpr unsigned kPlayKindFrame = 0;
bool play_receive_step(VQSyncSocketWrapper& socket, bool v1, FrameBuf& buf, PackBuf& pack, play_received& out);

// Download: an end mark, or a frame whose announced `length` (header included) lies within
// what was `assembled` plus the header.
struct download_received {
    bool end = false;
    const std::uint8_t* frame = nullptr;
    std::size_t length = 0;
    std::size_t assembled = 0;
    bool v1_frame = false;
    unsigned cipher_length = 0;
};
constexpr unsigned kDownloadEndMark = 3;
bool download_receive_step(VQSyncSocketWrapper& socket, bool v1, FrameBuf& buf, PackBuf& pack,
                           download_received& out);

} // namespace vqnet
