// What a device answers during a remote upgrade, read apart from the upgrade's worker: the
// parts it wants, the reply to the checksum that ends the data, the flash progress that
// follows, and the progress records of a camera upgrade.
#pragma once

#include <cstdint>
#include <functional>

struct MsgBuf;

namespace vqnet {

// The parts answer of the open: a mask of wanted parts and the bytes wanted.
struct upgrade_parts_wanted {
    std::uint32_t mask = 0;
    std::uint32_t wanted = 0;
};
upgrade_parts_wanted upgrade_parts_answer(const MsgBuf& reply);

// The reply to the checksum message (sent under `checksum_seq`).
enum class upgrade_check_reply {
    unrelated, // not the checksum's reply: the upgrade is closed
    refused,   // a non-zero result
    done,      // no body: the device has nothing more to do
    failed,    // the device reports the data bad
    flashing,  // the device writes its flash; progress follows
};
upgrade_check_reply upgrade_checksum_reply(const MsgBuf& reply, std::uint16_t main, std::uint32_t checksum_seq);

// One message while the device writes its flash.
enum class upgrade_flash_reply { progress, done, failed };
upgrade_flash_reply upgrade_flash_step(const MsgBuf& reply, unsigned& percent);

// The camera progress records of one reply: each record whole inside the body goes to
// `each` (its start, the camera number, whether that camera finished). False when the
// record size cannot hold a camera number and state (the progress ends).
bool upgrade_camera_records(const MsgBuf& reply,
                            const std::function<void(const std::uint8_t* record, std::uint32_t camera, bool finished)>& each);

} // namespace vqnet
