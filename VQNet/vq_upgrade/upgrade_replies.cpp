/*
 * Interprets the device's replies for the upgrade worker without keeping state or sending
 * anything. Lengths are tested before body bytes are read, so short replies turn into defaults or
 * outcomes.
 */
#include "vq_upgrade/upgrade_replies.h"

#include <cstddef>

#include "vq_common/vq_bytes.h"
#include "vq_job/VQSyncSocketWrapper.h"

namespace vqnet {

namespace {

constexpr std::uint16_t kUpgradeReplySubChecksum = 762;
constexpr std::uint16_t kUpgradeReplySubFlashProgress = 764;
constexpr std::uint16_t kUpgradeReplySubFlashDone = 765;
constexpr std::size_t kUpgradeCameraRecordMin = 12;

} // namespace

upgrade_parts_wanted upgrade_parts_answer(const MsgBuf& reply)
{
    upgrade_parts_wanted w;
    // A body of 4 to 7 bytes gives a mask but 0 bytes wanted, and the worker then sends no part.
    w.mask = reply.head.size >= 4 ? load_u32(reply.body()) : 0;
    w.wanted = reply.head.size >= 8 ? load_u32(reply.body() + 4) : 0;
    return w;
}

upgrade_check_reply upgrade_checksum_reply(const MsgBuf& reply, std::uint16_t main, std::uint32_t checksum_seq)
{
    // Identity comes first, because the ack and body mean something only in the checksum's own
    // reply.
    if (reply.head.main != main || reply.head.sub != kUpgradeReplySubChecksum || reply.head.seq != checksum_seq)
        return upgrade_check_reply::unrelated;
    if (reply.head.ack != 0)
        return upgrade_check_reply::refused;
    if (reply.head.size == 0)
        return upgrade_check_reply::done;
    return reply.body()[0] == 0 ? upgrade_check_reply::failed : upgrade_check_reply::flashing;
}

upgrade_flash_reply upgrade_flash_step(const MsgBuf& reply, unsigned& percent)
{
    // Only the sub code decides; percent is written for progress alone, and is 0 when the body is
    // empty.
    if (reply.head.sub == kUpgradeReplySubFlashProgress) {
        percent = reply.head.size ? reply.body()[0] : 0;
        return upgrade_flash_reply::progress;
    }
    return reply.head.sub == kUpgradeReplySubFlashDone ? upgrade_flash_reply::done : upgrade_flash_reply::failed;
}

bool upgrade_camera_records(const MsgBuf& reply,
                            const std::function<void(const std::uint8_t* record, std::uint32_t camera, bool finished)>& each)
{
    const std::uint8_t* b = reply.body();
    const std::size_t length = reply.head.size;
    const std::size_t record = length >= 4 ? load_u32(b) : 0;
    // The minimum covers the fields read below and also keeps a size of 0 from looping forever.
    if (record < kUpgradeCameraRecordMin)
        return false;
    // With 50 bytes and records of 24, those at 0 and 24 are delivered and the last 2 bytes
    // ignored. A size beyond the body delivers none but still returns true.
    for (std::size_t at = 0; at + record <= length; at += record)
        each(b + at, load_u32(b + at + 4), b[at + 8] != 0);
    return true;
}

} // namespace vqnet
