// A device's answer to a thumbnail request, pack by pack: type-5 packs carry response
// records, other packs the picture frame that follows a record announcing it, a type-3
// pack ends the answer. A frame without its record, or unlike it, is skipped.
#pragma once

#include <cstdint>
#include <vector>

#include "vq_common/vq_media_pack.h"

namespace vqnet {

struct thumbnail_answer_entry {
    std::vector<std::uint8_t> response; // the record, zero-padded to the kind's size
    std::vector<std::uint8_t> frame;    // header and payload, or empty (no picture)
};

class thumbnail_answer {
public:
    // Recordings: records of at most 140 bytes, the frame size at 4. Channels: at most
    // 40 bytes, the frame size at 12.
    enum class kind { playback, channel };

    explicit thumbnail_answer(kind k) : m_kind(k) {}

    // True when the pack ends the answer; an answered entry goes to `out`.
    bool on_pack(const PackBuf& pack, std::vector<thumbnail_answer_entry>& out);

    static std::size_t response_size(kind k) { return k == kind::playback ? 140 : 40; }
    static std::uint32_t frame_size_of(kind k, const std::vector<std::uint8_t>& response);

private:
    kind m_kind;
    FrameBuf m_buf;
    std::vector<std::uint8_t> m_pending;
};

} // namespace vqnet
