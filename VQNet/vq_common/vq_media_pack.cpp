/*
 * Cuts media frames into packs and reassembles them, and builds and opens messages that carry one
 * whole frame, sealed or clear. On the sending side v0_build_pack derives any pack directly from
 * the frame, while build_frame_msg_v1 seals the inner message in place in the output vector. On
 * the receiving side both forms share FrameBuf: AddPack collects packs until none is outstanding,
 * whereas open_frame_msg_v1 needs the message body in buf.data beforehand. Each gives the frame's
 * place in frame_offset and frame_length, which hold until the buffer is used again.
 */
#include "vq_common/vq_media_pack.h"

#include <cstring>
#include <new>

#include "vq_common/aes_256_gcm.h"
#include "vq_common/vq_bytes.h"
#include "vq_common/vq_net_log.h"
#include "vq_common/vq_sequence.h"

namespace vqnet {

namespace {

using gcm = pj::crypto::aes_256_gcm;
constexpr std::size_t kFrameSizeOffset = 12;
constexpr std::size_t kFrameNoOffset = 8;

v1_frame_result pack_failed(wire_error e)
{
    v1_frame_result r;
    r.error = e;
    return r;
}

} // namespace

PackHead PackHead::read(const std::uint8_t* p)
{
    PackHead h;
    h.flags = p[0];
    h.pack_type = p[1];
    h.pack_count = load_u16(p + 2);
    h.frame_no = load_u32(p + 4);
    h.pack_no = load_u16(p + 8);
    h.payload_len = load_u16(p + 10);
    return h;
}

void PackHead::write(std::uint8_t* p) const
{
    p[0] = flags;
    p[1] = pack_type;
    store_u16(p + 2, pack_count);
    store_u32(p + 4, frame_no);
    store_u16(p + 8, pack_no);
    store_u16(p + 10, payload_len);
}

std::size_t frame_total_length(const std::uint8_t* frame, std::size_t avail)
{
    if (!frame || avail < kFrameHeadSize)
        return 0;
    // The sum is 64 bits wide because a FrameSize of 0xFFFFFFFF plus 40 would wrap to 39 in 32
    // bits and pass the tests below.
    const std::uint64_t total = kFrameHeadSize + std::uint64_t{load_u32(frame + kFrameSizeOffset)};
    if (total > avail || total > kMaxMessageSize)
        return 0;
    return static_cast<std::size_t>(total);
}

std::size_t v0_build_pack(const std::uint8_t* frame, std::size_t frame_total, std::uint32_t pack_no,
                          std::uint8_t* out, std::size_t out_cap)
{
    if (!frame || frame_total < kFrameHeadSize || frame_total > kMaxMessageSize || !out)
        return 0;
    // The count function adds the 40 head bytes itself, so they are taken off here. A frame of
    // 10000 bytes in total gives 2 packs, of 8192 and 1808 bytes.
    const std::uint32_t count = v0_pack_count(static_cast<std::uint32_t>(frame_total - kFrameHeadSize));
    // This test also keeps the subtraction below from going under zero, as the last pack starts
    // inside the frame.
    if (pack_no >= count)
        return 0;
    const std::size_t start = std::size_t{pack_no} * kPackPayloadMax;
    const std::size_t len = frame_total - start < kPackPayloadMax ? frame_total - start : kPackPayloadMax;
    if (out_cap < kPackHeadSize + len)
        return 0;
    PackHead head;
    head.flags = kPackFlagsClient;
    head.pack_type = kPackTypeFrame;
    head.pack_count = static_cast<std::uint16_t>(count);
    head.frame_no = load_u32(frame + kFrameNoOffset);
    head.pack_no = static_cast<std::uint16_t>(pack_no);
    head.payload_len = static_cast<std::uint16_t>(len);
    head.write(out);
    std::memcpy(out + kPackHeadSize, frame + start, len);
    return kPackHeadSize + len;
}

bool v0_pack_acceptable(const PackHead& head)
{
    if (head.pack_type != kPackTypeFrame)
        return true;
    if (head.pack_no < head.pack_count && head.payload_len <= kPackPayloadMax)
        return true;
    vqnet_log_printf("***Invalid pack PackType:%d, PackNum:%d, PackNo:%d, PackSize:%d***\n", head.pack_type,
                     head.pack_count, head.pack_no, head.payload_len);
    return false;
}

bool v0_datagram_consistent(const std::uint8_t* data, std::size_t len)
{
    if (!data || len < kPackHeadSize || len > kPackDatagramMax)
        return false;
    const PackHead head = PackHead::read(data);
    // Equality refuses spare bytes after the payload as well as a short datagram; AddPack itself
    // tolerates spare bytes.
    return kPackHeadSize + head.extension_length() + std::uint64_t{head.payload_len} == len;
}

bool build_frame_msg_v1(const std::uint8_t* frame, std::size_t frame_total, bool encrypt,
                        std::uint32_t envelope_seq, int mode, const envelope_keys& keys,
                        std::vector<std::uint8_t>& out)
{
    if (frame_total_length(frame, frame_total) != frame_total)
        return false;
    if (encrypt && (!keys.key || keys.key_len < gcm::key_size))
        return false;
    const std::uint64_t inner_len = kMsgHeadSize + std::uint64_t{frame_total};
    const std::uint64_t sealed = encrypt ? gcm::encrypt_out_len(inner_len) : inner_len;
    const std::uint64_t total = kMsgHeadSize + kGcmBlockSize + sealed;
    if (total > kMaxMessageSize)
        return false;
    // The refusals above leave `out` as it was; from here its old content is gone.
    out.assign(static_cast<std::size_t>(total), 0);
    std::uint8_t* block = out.data() + kMsgHeadSize;
    std::uint8_t* inner = block + kGcmBlockSize;
    MsgHeadWrap outer;
    outer.main = kMainEnvelope;
    outer.size = static_cast<std::uint32_t>(kGcmBlockSize + sealed);
    outer.seq = envelope_seq;
    outer.write(out.data());
    store_u32(block, kGcmBlockSize);
    store_u32(block + 4, envelope_seq);
    // Zero tells open_frame_msg_v1 that the inner message is in clear, so this word selects the
    // receiver's path.
    store_u32(block + 8, encrypt ? static_cast<std::uint32_t>(sealed) : 0);
    std::memcpy(block + 16, kGcmBlockMarker, 8);
    store_u32(block + 24, static_cast<std::uint32_t>(mode));
    MsgHeadWrap head;
    head.size = static_cast<std::uint32_t>(frame_total);
    head.seq = next_frame_message_sequence();
    head.write(inner);
    std::memcpy(inner + kMsgHeadSize, frame, frame_total);
    // The outer head and the block are authenticated along with the inner message, so both must be
    // final before this call; a later change to either would make the receiver's tag check fail.
    // Sealing works in place because the vector was sized for the longer sealed form.
    if (encrypt &&
        gcm::encrypt(keys.key, gcm::key_size, inner, static_cast<std::size_t>(inner_len), inner,
                     static_cast<std::size_t>(sealed),
                     {{out.data(), kMsgHeadSize}, {block, kGcmBlockSize}}) != sealed) {
        // Emptied so that a half-built message, possibly still in clear, is not left with the
        // caller.
        out.clear();
        return false;
    }
    return true;
}

bool FrameBuf::reserve(std::size_t size)
{
    if (size > kMaxMessageSize)
        return false;
    if (size <= capacity && data)
        return true;
    // The old block is released before the new one is requested, so the two never take memory
    // together. Its content is lost, and a failed allocation leaves an empty buffer with capacity
    // 0.
    data.reset();
    capacity = 0;
    // Size 0 still allocates one byte, so success means a non-null `data`.
    data.reset(new (std::nothrow) std::uint8_t[size ? size : 1]);
    if (!data)
        return false;
    capacity = size;
    return true;
}

namespace {

constexpr std::uint64_t kFrameBlockMask = 0x7fff0000;
constexpr std::size_t kFrameTypeOffset = 4;

bool key_frame_type(std::uint8_t type)
{
    return type == 'V' || type == 'I';
}

// Returns false so that AddPack can end with it. The next pack then starts an assembly afresh,
// even one of the same frame, which needs its full count of packs again. The block stays allocated
// for reuse.
bool drop_frame(FrameBuf& buf)
{
    buf.idle = true;
    buf.key_wait = true;
    buf.frame_offset = 0;
    buf.frame_length = 0;
    return false;
}

} // namespace

// Works in stages: the pack is checked by itself, a new assembly is started if needed, the pack is
// compared with that assembly and copied, and the last pack triggers the test of the whole frame.
bool FrameBuf::AddPack(FrameBuf& buf, const PackBuf& pack, bool check)
{
    if (pack.length < kPackHeadSize || pack.length > sizeof pack.data)
        return drop_frame(buf);
    const PackHead head = PackHead::read(pack.data);
    if (head.pack_type != kPackTypeFrame)
        return drop_frame(buf);
    const std::size_t slot = (head.flags & kFlagsProtectionMask) == 0 ? kSlotPlain : kSlotFull;
    const std::uint64_t payload_at = kPackHeadSize + head.extension_length();
    if (payload_at + head.payload_len > pack.length)
        return drop_frame(buf);

    // Only one frame is assembled at a time, so a late pack of an earlier frame also abandons the
    // current one. The test for zero remaining packs matters when `check` is false, since
    // completion then leaves `idle` unset.
    if (head.frame_no != buf.frame_id || buf.idle || buf.packs_remaining == 0) {
        // A video or key frame left incomplete spoils what follows it until a key frame.
        if (!buf.idle && buf.packs_remaining > 0 && buf.data && key_frame_type(buf.data[kFrameTypeOffset]))
            buf.key_wait = true;
        const std::uint64_t span = std::uint64_t{head.pack_count} * slot;
        if (head.pack_count == 0 || span > kMaxMessageSize)
            return drop_frame(buf);
        // Rounds up to whole 64 KiB steps so that slightly larger frames reuse the block: 3 packs
        // of 8192 are 24576 bytes, plus 65535 is 90111, masked to 65536.
        const std::uint64_t need = (span + 65535) & kFrameBlockMask;
        if (buf.capacity < need || !buf.data) {
            buf.data.reset();
            buf.capacity = 0;
            buf.data.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(need)]());
            if (!buf.data)
                return drop_frame(buf);
            buf.capacity = static_cast<std::size_t>(need);
        }
        buf.idle = false;
        buf.frame_id = head.frame_no;
        buf.pack_count = buf.packs_remaining = head.pack_count;
        buf.frame_slot = slot;
        buf.packs_seen.assign(head.pack_count, false);
        buf.bytes_assembled = 0;
        buf.frame_offset = 0;
        buf.frame_length = 0;
    }
    // The block was sized by the frame's first pack: later packs must stay inside it.
    if (head.pack_no >= buf.pack_count || head.payload_len > slot)
        return drop_frame(buf);
    // The range test above must come first, as it makes the index into packs_seen valid.
    if (slot != buf.frame_slot || head.pack_count != buf.pack_count || buf.packs_seen[head.pack_no]) {
        vqnet_log_printf("***Pack disagrees with its frame %u: PackNo:%u, PackNum:%u of %u, slot %zu of %zu, %s***\n",
                         static_cast<unsigned>(head.frame_no), static_cast<unsigned>(head.pack_no),
                         static_cast<unsigned>(head.pack_count), static_cast<unsigned>(buf.pack_count), slot,
                         buf.frame_slot, buf.packs_seen[head.pack_no] ? "repeated" : "new");
        return drop_frame(buf);
    }
    buf.packs_seen[head.pack_no] = true;
    // Placing by number lets packs arrive in any order: with slots of 1400, pack 2 lands at 2800.
    std::memcpy(buf.data.get() + std::size_t{head.pack_no} * slot, pack.data + payload_at, head.payload_len);
    buf.bytes_assembled += head.payload_len;
    // Repeated numbers were turned away above, so zero means that every pack number has arrived
    // once.
    if (--buf.packs_remaining > 0)
        return false;

    buf.frame_offset = 0;
    buf.frame_length = buf.bytes_assembled;
    // Without `check` the frame is handed over unexamined, and key_wait is neither consulted nor
    // cleared.
    if (!check)
        return true;
    buf.idle = true;
    const std::uint8_t* frame = buf.data.get();
    // A bare 40-byte head is not enough. FrameSize may claim less than what arrived but not more,
    // and frame_length stays at the bytes assembled.
    const bool consistent = buf.bytes_assembled > kFrameHeadSize &&
                            kFrameHeadSize + std::uint64_t{load_u32(frame + kFrameSizeOffset)} <= buf.bytes_assembled;
    if (!consistent)
        return drop_frame(buf);
    if (!buf.key_wait)
        return true;
    // The frame is whole but withheld, and the wait goes on. frame_length is already set here, so
    // only the return value tells the caller.
    if (!key_frame_type(frame[kFrameTypeOffset]))
        return false;
    buf.key_wait = false;
    buf.last_key_frame_no = load_u32(frame + kFrameNoOffset);
    return true;
}

v1_frame_result open_frame_msg_v1(const std::uint8_t outer_bytes[kMsgHeadSize], FrameBuf& buf,
                                  const envelope_keys& keys)
{
    // Cleared first so that a failed open leaves no frame length from an earlier message.
    buf.frame_length = 0;
    buf.frame_offset = 0;
    const MsgHeadWrap outer = MsgHeadWrap::read(outer_bytes);
    // The number of bytes received is not passed in: the caller must have read outer.size bytes
    // into buf.data, and only the capacity is compared here.
    if (outer.main != kMainEnvelope || kMsgHeadSize + std::uint64_t{outer.size} > kMaxMessageSize ||
        outer.size > buf.capacity || !buf.data)
        return pack_failed(wire_error::bad_length);
    std::uint8_t* body = buf.data.get();
    const std::uint64_t body_len = outer.size;
    if (body_len < kGcmBlockSize)
        return pack_failed(wire_error::bad_block);
    const std::uint64_t block_len = load_u32(body);
    // The block's own length, not 272, decides where the inner message starts. Keeping it below
    // body_len also keeps the subtractions below from wrapping.
    if (block_len < kGcmBlockSize || block_len >= body_len)
        return pack_failed(wire_error::bad_block);
    v1_frame_result r;
    r.encrypted_length = load_u32(body + 8);
    std::uint64_t inner_at = block_len;
    std::uint64_t inner_end = body_len;
    if (r.encrypted_length != 0) {
        const std::uint64_t cipher_len = r.encrypted_length;
        if (cipher_len <= gcm::overhead || cipher_len > body_len - block_len)
            return pack_failed(wire_error::bad_cipher_length);
        if (!keys.key || keys.key_len < gcm::key_size)
            return pack_failed(wire_error::no_key);
        std::uint8_t* cipher = body + block_len;
        const std::size_t plain = gcm::decrypt(keys.key, gcm::key_size, cipher, cipher_len, cipher, cipher_len,
                                               {{outer_bytes, kMsgHeadSize}, {body, kGcmBlockSize}});
        // The length test above rules out an empty plain text, so 0 can only mean failure.
        if (plain == 0) {
            vqnet_log_printf("======aes256 frame decrypt failed\n");
            r.error = wire_error::auth_failed; // the caller still learns the cipher length
            return r;
        }
        // The plain text ends where the cipher text ended.
        std::memmove(cipher + gcm::overhead, cipher, plain);
        // The move shifted the plain text up by the 28 bytes of overhead. With a block of 272 and
        // a cipher length of 1084, it is 1056 bytes long and runs from 300 to 1356.
        inner_at = block_len + gcm::overhead;
        inner_end = block_len + cipher_len;
    }
    if (inner_end - inner_at < kMsgHeadSize)
        return pack_failed(wire_error::bad_inner);
    r.inner_main = MsgHeadWrap::read(body + inner_at).main;
    // The error stays ok for a notice, so callers must look at inner_main or frame_length before
    // using a frame.
    if (r.inner_main != 0) {
        // A notice of the stream (no data, end, repositioning ...) carries no frame.
        buf.frame_offset = static_cast<std::size_t>(inner_at + kMsgHeadSize);
        return r;
    }
    if (inner_end - inner_at < kMsgHeadSize + kFrameHeadSize)
        return pack_failed(wire_error::bad_inner);
    const std::uint64_t frame_at = inner_at + kMsgHeadSize;
    const std::uint64_t frame_len = kFrameHeadSize + std::uint64_t{load_u32(body + frame_at + kFrameSizeOffset)};
    // Bytes after the frame are allowed and left out of frame_length; a frame reaching past the
    // inner message is refused.
    if (frame_len > inner_end - frame_at)
        return pack_failed(wire_error::bad_inner);
    buf.frame_offset = static_cast<std::size_t>(frame_at);
    buf.frame_length = static_cast<std::size_t>(frame_len);
    return r;
}

} // namespace vqnet
