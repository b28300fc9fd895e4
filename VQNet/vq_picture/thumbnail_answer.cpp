/*
 * Joins the packs of a device's answer into entries of a record and its picture. on_pack() keeps
 * one record in m_pending until m_buf holds a frame of the announced size; a record announcing
 * size 0 goes out at once without a frame. A newer record replaces one still waiting.
 */
#include "vq_picture/thumbnail_answer.h"

#include <cstring>

#include "vq_common/vq_bytes.h"

namespace vqnet {

namespace {

constexpr std::uint8_t kAnswerPackEnd = 3;
constexpr std::uint8_t kPackResponse = 5;

} // namespace

std::uint32_t thumbnail_answer::frame_size_of(kind k, const std::vector<std::uint8_t>& response)
{
    return load_u32(response.data() + (k == kind::playback ? 4 : 12));
}

bool thumbnail_answer::on_pack(const PackBuf& pack, std::vector<thumbnail_answer_entry>& out)
{
    if (pack.length < kPackHeadSize)
        return false;
    const PackHead head = PackHead::read(pack.data);
    if (head.pack_type == kAnswerPackEnd)
        return true;
    if (head.pack_type == kPackResponse) {
        // The record: the payload after head and extension, zero-padded to the kind's size.
        const std::size_t max = response_size(m_kind);
        std::vector<std::uint8_t> response(max, 0);
        // The two low bits are not part of the length: flags of 0x0D give an extension of 12
        // bytes.
        const std::size_t ext = head.flags & 0xFC;
        if (pack.length > kPackHeadSize + ext) {
            // Limited by the bytes received, the declared payload and the record size, so the copy
            // stays inside both buffers.
            std::size_t n = pack.length - kPackHeadSize - ext;
            n = n < head.payload_len ? n : head.payload_len;
            n = n < max ? n : max;
            std::memcpy(response.data(), pack.data + kPackHeadSize + ext, n);
        }
        if (frame_size_of(m_kind, response) != 0) {
            m_pending = std::move(response);
        } else {
            out.push_back({std::move(response), {}});
            m_pending.clear();
        }
        return false;
    }
    if (!FrameBuf::AddPack(m_buf, pack, true))
        return false;
    const std::uint32_t payload = load_u32(m_buf.data.get() + 12);
    if (m_buf.frame_length < kFrameHeadSize + std::size_t{payload})
        return false;
    // The announced size counts the header too. On a mismatch the record keeps waiting for a later
    // frame.
    if (m_pending.empty() || frame_size_of(m_kind, m_pending) != payload + kFrameHeadSize)
        return false;
    thumbnail_answer_entry e;
    e.response = std::move(m_pending);
    e.frame.assign(m_buf.data.get(), m_buf.data.get() + kFrameHeadSize + payload);
    out.push_back(std::move(e));
    // A moved-from vector has no specified content, and empty() must be true for the next frame.
    m_pending.clear();
    return false;
}

} // namespace vqnet
