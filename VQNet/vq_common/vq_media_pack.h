// The two packed forms of media frames on the device protocol: V0 packs (a frame cut
// into slices of 8192 bytes, each with a 12-byte pack head) and V1 frame messages (one
// frame in one 10003 message, optionally sealed with AES-256-GCM).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "vq_common/vq_envelope.h"
#include "vq_common/vq_msg_head.h"

namespace vqnet {

constexpr std::size_t kFrameHeadSize = 40;
constexpr std::size_t kPackHeadSize = 12;
constexpr std::size_t kPackPayloadMax = 8192;
constexpr std::size_t kPackDatagramMax = 8460;
constexpr std::uint8_t kPackFlagsClient = 1;
constexpr std::uint8_t kPackTypeFrame = 0;

struct PackHead {
    std::uint8_t flags = 0;
    std::uint8_t pack_type = 0;
    std::uint16_t pack_count = 0;
    std::uint32_t frame_no = 0;
    std::uint16_t pack_no = 0;
    std::uint16_t payload_len = 0;

    std::size_t extension_length() const { return flags & kFlagsExtensionMask; }
    static PackHead read(const std::uint8_t* p);
    void write(std::uint8_t* p) const;
};

// One V0 pack: head, extension and payload.
struct PackBuf {
    std::uint8_t data[kPackDatagramMax];
    std::size_t length = 0;
};

// Packs of a frame of `frame_size` payload bytes: ceil((frame_size + 40) / 8192).
inline std::uint32_t v0_pack_count(std::uint32_t frame_size)
{
    return static_cast<std::uint32_t>((std::uint64_t{frame_size} + 8231) >> 13);
}

// 40 + FrameSize of the frame at `frame` when that many bytes are held (`avail`) and the
// frame stays within 16 MiB; else 0.
std::size_t frame_total_length(const std::uint8_t* frame, std::size_t avail);

// Writes pack `pack_no` of the frame (`frame_total` = 40 + FrameSize contiguous bytes) into
// `out`: head (flags 1, type 0, count, FrameNo, number, length) and its slice. Returns the
// pack's length, 0 when the number is past the last pack or `out` is too small.
std::size_t v0_build_pack(const std::uint8_t* frame, std::size_t frame_total, std::uint32_t pack_no,
                          std::uint8_t* out, std::size_t out_cap);

// A frame pack needs number < count and at most 8192 payload bytes; packs of another
// type pass unchecked. A refusal is logged.
bool v0_pack_acceptable(const PackHead& head);

// A datagram holds exactly one pack: 12 + extension + payload = its size, at most 8460.
bool v0_datagram_consistent(const std::uint8_t* data, std::size_t len);

// Builds one V1 frame message from the frame at `frame` (`frame_total` = 40 + FrameSize
// bytes): outer head (main 10003, seq `envelope_seq`), the 272-byte block (offset 24 =
// `mode`), the inner head (seq from the process-wide frame counter) and the frame, the
// inner message sealed with `keys` when `encrypt`. False when the frame is inconsistent,
// the message would pass 16 MiB, or sealing fails.
bool build_frame_msg_v1(const std::uint8_t* frame, std::size_t frame_total, bool encrypt,
                        std::uint32_t envelope_seq, int mode, const envelope_keys& keys,
                        std::vector<std::uint8_t>& out);

// Receive buffer of one frame: one V1 frame message's outer body, or the frame that V0
// packs are assembled into. The block grows (replaced, not resized) to the largest
// message or frame seen; the frame lies at `frame_offset`, `frame_length` bytes long.
struct FrameBuf {
    // Slot of one pack inside the assembled frame: packs whose flags bits 0-1 are 0 are
    // cut at 1400 bytes, the others at 8192.
    static constexpr std::size_t kSlotPlain = 1400;
    static constexpr std::size_t kSlotFull = 8192;

    std::unique_ptr<std::uint8_t[]> data;
    std::size_t capacity = 0;
    std::size_t frame_length = 0; // V1: 40 + FrameSize; packs: the bytes assembled
    std::size_t frame_offset = 0; // of the frame header inside `data`

    // Pack assembly state.
    bool idle = true;
    std::uint32_t frame_id = 0;
    std::uint32_t last_key_frame_no = 0;
    std::uint32_t pack_count = 0;
    std::uint32_t packs_remaining = 0;
    std::size_t bytes_assembled = 0;
    bool key_wait = false;
    // Slot size of the frame being assembled (set by its first pack) and which of its
    // packs have arrived: every later pack must agree, or it would land outside the block.
    std::size_t frame_slot = 0;
    std::vector<bool> packs_seen;

    // Room for `size` bytes; false when over 16 MiB or out of memory.
    bool reserve(std::size_t size);

    // Adds one received pack to the frame being assembled; true when it completed a frame
    // (then at data, `frame_length` = bytes assembled). A pack with a non-zero type byte
    // resets the assembly and waits for a key frame. Packs are placed by number in slots;
    // one whose number is not below the frame's count, that overflows its slot or whose
    // frame would pass 16 MiB drops the frame, as does one whose slot size or count differs
    // from the frame's first pack, or whose number already arrived (a log line says which).
    // With `check` the complete frame must hold
    // what its header claims, and after a loss only a 'V' or 'I' frame ends the wait.
    static bool AddPack(FrameBuf& buf, const PackBuf& pack, bool check);
};

struct v1_frame_result {
    wire_error error = wire_error::ok;
    std::uint32_t encrypted_length = 0; // block offset 8: 0 when the frame came in clear
    std::uint16_t inner_main = 0;
};

// Opens a V1 frame message whose 16-byte outer head is `outer` and whose `outer.size`
// body bytes are in `buf.data`: checks the block and cipher lengths, decrypts in place
// when block offset 8 is non-zero (the plain text then ends where the cipher text
// ended), and sets buf.frame_offset and buf.frame_length; the frame must lie inside the
// bytes received. An inner message whose main code is not 0 is a stream notice without
// a frame (frame_length 0).
v1_frame_result open_frame_msg_v1(const std::uint8_t outer[kMsgHeadSize], FrameBuf& buf,
                                  const envelope_keys& keys);

} // namespace vqnet
