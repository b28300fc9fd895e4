// The live view's binary path: the open exchange on a socket of its own, then V1 frame
// messages or V0 packs until the socket, the stop or the login ends it.
#include <sys/socket.h>
#include <sys/time.h>

#include <cstdio>
#include <cstring>

#include "vq_common/global_config.h"
#include "vq_common/vq_bytes.h"
#include "vq_common/vq_net_log.h"
#include "vq_common/vq_sequence.h"
#include "vq_conn/DevConnection.h"
#include "vq_preview/DevPreview.h"
#include "vq_job/dev_job_common.h"
#include "vq_job/job_socket.h"
#include "vq_preview/preview_frames.h"

namespace vqnet {

namespace {

constexpr std::uint16_t kMainOpenLive = 71;
constexpr std::uint32_t kOpenBodySize = 12;
// 0x40000 is 262144 bytes, or 256 KiB.
constexpr int kReceiveBuffer = 0x40000;
constexpr std::size_t kLongTimeoutByte = 264;
constexpr std::uint8_t kLongTimeoutValue = 9;
constexpr int kV1Mode = 4;

} // namespace

// On success the socket stays open for RecvStream(), which closes it when the stream ends. A
// failure after the socket was opened closes it here.
bool DevPreview::OpenStream()
{
    // Reset for each attempt, so that every reconnect reports its first frame again.
    m_frameArrived = false;
    if (!open_job_socket(*m_conn, m_socketMutex, m_socket, m_socketOpen, m_name, [this] { return stopping(); }))
        return false;
    const preview_timing& t = live_preview_timing();
    const bool long_wait = global_config::instance().p2p_server_info[kLongTimeoutByte] == kLongTimeoutValue;
    char label[64];
    std::snprintf(label, sizeof label, "[stream] preview_ch_%d", static_cast<int>(m_channel));

    // The channel takes bytes 0 to 3, the three single-byte fields 4 to 6, and the login value 8
    // to 11. Byte 7 stays zero.
    std::uint8_t body[kOpenBodySize] = {};
    store_u32(body, m_channel);
    body[4] = m_streamType;
    body[5] = m_content;
    body[6] = m_timePosition;
    store_u32(body + 8, m_conn->login_value());
    MsgHeadWrap head;
    head.flags = static_cast<std::uint8_t>(m_conn->media_mode() & kFlagsProtectionMask);
    head.main = kMainOpenLive;
    head.size = kOpenBodySize;
    head.seq = next_message_sequence();

    MsgBuf reply;
    // The options come before the connect; on TCP, a larger receive buffer must be set by then to
    // count for window scaling. The login is tested last because connecting can take up to
    // connect_ms, and it may be lost meanwhile.
    bool ok = set_socket_timeout(m_socket.sock(), SO_SNDTIMEO, t.send_seconds) &&
              set_socket_timeout(m_socket.sock(), SO_RCVTIMEO, long_wait ? t.receive_seconds_long : t.receive_seconds) &&
              m_socket.SetSockOpt(SO_RCVBUF, &kReceiveBuffer, SOL_SOCKET) && m_socket.ConnectTimeout(t.connect_ms) &&
              m_conn->logged_in;
    if (ok) {
        // The reply must repeat main, sub and the sequence number, so that an answer to something
        // else is not taken for success. An ack of 0 means accepted.
        ok = m_socket.SendAndRecvMsg(head, body, reply, true, m_conn->login_type() == kOwnP2pLoginType, label,
                                     nullptr) &&
             reply.head.main == head.main && reply.head.sub == head.sub && reply.head.seq == head.seq &&
             reply.head.ack == 0;
    }
    if (ok)
        return true;
    if (reply.head.main != 0) {
        report_refusal(reply.head.ack);
        // This pause adds to the one Preview() makes after a failed open: with the defaults, 2000
        // ms here and 1000 ms there put 3000 ms between a refusal and the next round.
        if (m_autoReconnect)
            m_stopEvent.WaitEvent(t.retry_after_refusal_ms);
    }
    CloseSocket();
    return false;
}

void DevPreview::report_refusal(unsigned result)
{
    // A code without a case sends no status of its own, but Preview() still reports
    // kPreviewOpenFail.
    switch (result) {
    case 65:
        notify_status(kPreviewMaxPreviews, "VQNetMsgPreviewMaxPrevNumErr");
        break;
    case 322:
        notify_status(kPreviewDevicePlayback, "VQNetMsgRecordPlayDevicePlayback");
        break;
    case 68:
        notify_status(kPreviewNoBandwidth, "VQNetMsgNoBandWidth");
        break;
    case 408:
    case 50:
        notify_status(kPreviewNoAuth, "VQNetMsgNoPreviewAuth");
        break;
    case 409:
        notify_status(kPreviewActivateFailed, "VQMetMsgPreviewActivateFaile");
        break;
    default:
        break;
    }
}

void DevPreview::CloseSocket()
{
    // The same mutex guards the shutdown() in halt(), so that one cannot hit a descriptor already
    // closed here. The flag makes a second call do nothing.
    std::lock_guard<std::mutex> lock(m_socketMutex);
    if (m_socketOpen) {
        m_socket.KillSocket(__LINE__);
        m_socketOpen = false;
    }
}

void DevPreview::RecvStream()
{
    FrameBuf buf;
    // The protection the login negotiated (4: AES-256-GCM) chooses the framing.
    if (m_conn->recorded_crypto_mode() == kV1Mode)
        RecvFramesV1(buf);
    else
        RecvPacks(buf);
    // Both receive loops return with the socket still open, whatever ended them.
    CloseSocket();
}

void DevPreview::RecvFramesV1(FrameBuf& buf)
{
    preview_frame_tracker tracker(m_lastKeySize);
    bool first = true;
    // Stop and login are looked at only between messages. A blocked receive ends through the
    // shutdown() in halt() or the receive time-out set in OpenStream().
    while (!stopping() && m_conn->logged_in) {
        std::uint8_t inner_head[kMsgHeadSize] = {};
        unsigned cipher_length = 0;
        if (!m_socket.RecvFrameV1(buf, inner_head, cipher_length))
            break;
        // Such a message is passed over without ending the stream.
        if (load_u16(inner_head + 4) != 0)
            continue;
        if (first) {
            std::printf("[%s ch:%d this:%p] [normal]preview_ch_%d, recv encrypt_frame:%d\n", m_name.c_str(),
                        static_cast<int>(m_channel), static_cast<void*>(this), static_cast<int>(m_channel),
                        cipher_length != 0 ? 1 : 0);
            std::fflush(stdout);
            first = false;
        }
        // The frame lies inside buf, which the next receive uses again, so it is good only until
        // deliver() returns.
        deliver(buf.data.get() + buf.frame_offset, buf.frame_length, tracker, false, nullptr, 0);
    }
}

void DevPreview::RecvPacks(FrameBuf& buf)
{
    preview_frame_tracker tracker(m_lastKeySize);
    PackBuf pack;
    bool pending = false; // a whole frame waits in `buf` for the start of the next one
    while (!stopping() && m_conn->logged_in) {
        if (!m_socket.RecvPack(pack))
            break;
        const PackHead head = PackHead::read(pack.data);
        const std::size_t payload_at = kPackHeadSize + head.extension_length();
        const std::uint8_t* payload = pack.data + payload_at;
        const std::size_t payload_length = head.payload_len;
        if (pending) {
            // The next frame's first pack hands the waiting one out. Any other pack would
            // be assembled over it, so the waiting frame is given up instead.
            if (starts_with_frame_magic(payload, payload_length))
                deliver(buf.data.get(), buf.frame_length, tracker, true, payload, payload_length);
            pending = false;
        }
        // The whole frame waits for one more pack because deliver() needs the start of the next
        // frame for mark_key_frame_before_gap(). If receiving ends first, the waiting frame is not
        // handed out.
        if (FrameBuf::AddPack(buf, pack, true))
            pending = true;
    }
}

void DevPreview::deliver(std::uint8_t* frame, std::size_t length, preview_frame_tracker& tracker, bool pack_mode,
                         const std::uint8_t* next_payload, std::size_t next_length)
{
    const preview_frame_verdict v = tracker.examine(frame, length);
    if (!v.deliver)
        return;
    // notify_status() locks m_subscriberMutex itself, so this must come before the lock below. It
    // also clears late_joiner for everyone present, which spares them the catch-up messages.
    if (!m_frameArrived) {
        m_frameArrived = true;
        notify_status(kPreviewFrameArrive, "VQNetMsgPreviewNetworkFrameArrive");
        if (!pack_mode)
            vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_LIVE, "[%s ch:%d this:%p] network frame arrieved\n",
                             m_name.c_str(), static_cast<int>(m_channel), static_cast<void*>(this));
    }
    if (v.lost && gEnablePreviewStatus)
        vqnet_log_printf("%s ======lost frame: preview=%p channel:%d FrameNo:%d", m_name.c_str(),
                         static_cast<void*>(this), static_cast<int>(m_channel), static_cast<int>(v.frame_no));
    // Done once before the frame is handed out, since all subscribers are given the same buffer.
    // V1 frames come without a next payload to look at.
    if (pack_mode && v.type == 'I')
        mark_key_frame_before_gap(frame, v.frame_no, next_payload, next_length);

    // Held for the whole round, so Stop() for a subscriber waits until its callback has returned.
    // Slow callbacks also hold up receiving.
    std::lock_guard<std::mutex> lock(m_subscriberMutex);
    for (PreviewSubscriber& s : m_subscribers) {
        // Unlike notify_status(), the messages below do not fall back to the connection's
        // callback.
        const bool own_messages = s.request.no_status == 0 && s.request.message_callback;
        // Someone who joined a running stream missed its opening, so codes 202 and 209 are made up
        // for before the first frame.
        if (s.late_joiner) {
            if (own_messages) {
                s.request.message_callback(kPreviewOpenSuccess, s.request.user_data);
                s.request.message_callback(kPreviewFrameArrive, s.request.user_data);
            }
            s.late_joiner = false;
            if (pack_mode)
                vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_LIVE, "[%s ch:%d this:%p] network frame arrieved\n",
                                 m_name.c_str(), static_cast<int>(m_channel), static_cast<void*>(this));
        }
        if (v.large_picture && own_messages)
            s.request.message_callback(kPreviewLargePicture, s.request.user_data);
        if (!s.request.data_callback)
            continue;
        if (s.wait_for_key_frame) {
            if (v.type != 'I')
                continue;
            s.wait_for_key_frame = false;
        }
        s.request.data_callback(frame, static_cast<unsigned>(length), s.request.user_data);
    }
}

} // namespace vqnet
