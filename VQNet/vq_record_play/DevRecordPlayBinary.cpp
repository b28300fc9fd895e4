// The remote playback's binary path: the open exchange on a socket of its own, then V1
// frame messages or V0 packs, the device's no-data, end and repositioning messages, and
// the flow control (request more, hold, keep-alive) through the send queue.
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "vq_common/vq_bytes.h"
#include "vq_common/vq_net_log.h"
#include "vq_common/vq_sequence.h"
#include "vq_conn/DevConnection.h"
#include "vq_record_play/DevRecordPlay.h"
#include "vq_job/binary_stream_steps.h"
#include "vq_job/dev_job_common.h"
#include "vq_job/job_socket.h"

namespace vqnet {

namespace {

constexpr std::uint16_t kMainOpenRequested = 121;
constexpr std::uint16_t kMainOpen = 404;
constexpr std::uint16_t kMainFlow = 122;
constexpr std::uint16_t kSubRequestMore = 121;
constexpr std::uint16_t kSubHold = 122;
constexpr std::uint16_t kMainControl = 124;
constexpr std::uint16_t kMainKeepAlive = 32;
constexpr std::uint32_t kOpenBodySize = 84;
constexpr int kReceiveBuffer = 65536;
constexpr int kV1Mode = 4;
// Counts silences in which data was due. With the default 15 seconds and a request sent at the
// start, the count begins at 1, the first silence repeats the request and makes it 2, and the
// second ends the pass after about 30 seconds.
constexpr unsigned kTimeoutLimit = 2;

enum message_kind : unsigned {
    kKindFrame = 0,
    kKindRepos = 1,
    kKindNoData = 2,
    kKindEnd = 4,
    kKindReposOther = 7,
    kKindNoBandwidth = 68,
};

bool reverse_control(unsigned c)
{
    return c >= 20 && c <= 26;
}

// Fills eight bytes: the year in two, then month, day, hour, minute, second and a zero. With
// day_only, 14:30:05 goes out as 00:00:00 of the same day.
void put_time(std::uint8_t* p, const DateTime& t, bool day_only)
{
    store_u16(p, t.year);
    p[2] = t.month;
    p[3] = t.day;
    p[4] = day_only ? 0 : t.hour;
    p[5] = day_only ? 0 : t.minute;
    p[6] = day_only ? 0 : t.second;
    p[7] = 0;
}

std::uint64_t load_u64(const std::uint8_t* p)
{
    // The low half comes first, so a 1 in the second word counts as 2 to the power of 32.
    return std::uint64_t{load_u32(p)} | (std::uint64_t{load_u32(p + 4)} << 32);
}

// A zero-length record before the first frame: a header all zero but for `code` at byte 8
// and, when `from` is given, the frame's magic, type, codec, channel and flag bits.
void marker_record(std::uint8_t out[40], const std::uint8_t* from, std::uint32_t code)
{
    std::memset(out, 0, 40);
    if (from) {
        std::memcpy(out, from, 7);
        // Keeps only the top and the lowest flag bit: 0x85 becomes 0x81.
        out[7] = static_cast<std::uint8_t>(from[7] & 0x81);
    }
    store_u32(out + 8, code);
}

} // namespace

// Opens the socket, sends the open message and checks the answer. On true the socket is left open
// for RecvStream and the sender; on a failed exchange it is closed here and, if the device
// answered, the reason is reported first.
bool DevRecordPlayWrapper::OpenStream()
{
    // Counted per open, so a reopened stream reports the arrival of its first frame again.
    m_firstFrame = false;
    if (!open_job_socket(*m_conn, m_socketMutex, m_socket, m_socketOpen, m_name, [this] { return stopping(); }))
        return false;
    std::uint8_t body[kOpenBodySize] = {};
    const unsigned control = m_request.control;
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        // The time is in microseconds, and the division drops the fraction: 90,500,000 becomes
        // second 90. The stream thus restarts at or before that frame, never after it.
        if (m_resumeTime != 0) {
            // A reopen continues at the last delivered key or video frame (UTC).
            const time_t seconds = static_cast<time_t>(m_resumeTime / 1000000);
            std::tm tm{};
            if (gmtime_r(&seconds, &tm)) {
                // The tm structure counts years from 1900 and months from 0.
                m_request.begin_time.year = static_cast<std::uint16_t>(tm.tm_year + 1900);
                m_request.begin_time.month = static_cast<std::uint8_t>(tm.tm_mon + 1);
                m_request.begin_time.day = static_cast<std::uint8_t>(tm.tm_mday);
                m_request.begin_time.hour = static_cast<std::uint8_t>(tm.tm_hour);
                m_request.begin_time.minute = static_cast<std::uint8_t>(tm.tm_min);
                m_request.begin_time.second = static_cast<std::uint8_t>(tm.tm_sec);
                m_request.begin_time.reserved = 0;
            }
            // The position now lives in begin_time, so if this open fails, the next attempt still
            // starts from the same place.
            m_resumeTime = 0;
        }
        store_u32(body, m_conn->login_value());
        store_u32(body + 4, m_request.channel);
        store_u32(body + 8, m_request.record_type);
        // For reverse play the open names only the day of the beginning; the full times follow in
        // the message from QueueControl.
        put_time(body + 12, m_request.begin_time, reverse_control(control));
        put_time(body + 20, m_request.end_time, false);
        body[28] = m_request.stream_type;
        store_u32(body + 64, m_request.open_value);
        // The four values fill bytes 68 to 83, the end of the 84-byte body. Bytes that are not set
        // here stay zero.
        for (int i = 0; i < 4; ++i)
            store_u32(body + 68 + 4 * i, m_request.extended_types[i]);
    }
    if (gEnableRecordPlayStatus)
        vqnet_log_printf("open record %u:%u:%u\n", body[16], body[17], body[18]);

    MsgHeadWrap head;
    head.flags = static_cast<std::uint8_t>(m_conn->media_mode() & kFlagsProtectionMask);
    // The request mode decides the main code, and the reply has to carry the same one.
    head.main = m_requestMode ? kMainOpenRequested : kMainOpen;
    head.size = kOpenBodySize;
    head.seq = next_message_sequence();
    char label[64];
    std::snprintf(label, sizeof label, "[stream] playback_ch_%d", static_cast<int>(m_channel));

    const record_play_timing& t = remote_play_timing();
    MsgBuf reply;
    // The steps run in order and the first failure skips the rest. Time-outs and buffer size are
    // set before connecting, and the login is checked last because it may be lost while the
    // connection is being made.
    bool ok = m_reconnect && set_socket_timeout(m_socket.sock(), SO_SNDTIMEO, t.send_seconds) &&
              set_socket_timeout(m_socket.sock(), SO_RCVTIMEO, t.receive_seconds) &&
              m_socket.SetSockOpt(SO_RCVBUF, &kReceiveBuffer, SOL_SOCKET) && m_socket.ConnectTimeout(t.connect_ms) &&
              m_conn->login_event.WaitEvent(0) == 1;
    // Main, sub and sequence tie the reply to this message. An ack other than 0, such as 407, is a
    // refusal even if the rest matches.
    if (ok)
        ok = m_socket.SendAndRecvMsg(head, body, reply, true, m_conn->login_type() == kOwnP2pLoginType, label,
                                     nullptr) &&
             reply.head.main == head.main && reply.head.sub == head.sub && reply.head.seq == head.seq &&
             reply.head.ack == 0;
    if (ok)
        return true;
    // A main code of 0 is taken as no answer at all; the caller then reports only the general open
    // failure.
    if (reply.head.main != 0)
        report_refusal(reply.head.ack);
    CloseSocket();
    return false;
}

// Turns the device's answer into a status. Clearing m_reconnect makes the loop in RecordPlay end,
// while 69 leaves it set and leads to another attempt after the retry pause. A result not listed
// is reported no further and is retried too.
void DevRecordPlayWrapper::report_refusal(unsigned result)
{
    unsigned code = 0;
    switch (result) {
    case 50:
    case 407: code = kPlayNoAuth; break;
    case 68: code = kPlayNoBandwidth; break;
    case 69: code = kPlayOverMaxPlayback; break;
    case 322: code = kPlayDevicePlayback; break;
    case 325: code = kPlayDiskFormat; break;
    case 360: code = kPlayDiskChanging; break;
    case 409: code = kPlayActivateFailed; break;
    default: return;
    }
    // Only too many playbacks is worth another try.
    if (result != 69)
        m_reconnect = false;
    notify_status(code);
}

// Controls 1 to 9 go out without a body, 20 to 26 with the begin and end times in 16 bytes; any
// other value queues nothing. The result tells RecvStream whether a repositioning reply is
// expected.
bool DevRecordPlayWrapper::QueueControl()
{
    const unsigned c = m_request.control;
    bool queued = false;
    if (c >= 1 && c <= 9) {
        queued = PushMsg(kMainControl, static_cast<std::uint16_t>(c), nullptr, 0);
        std::printf("playback_ch_%u control %s queued:%d\n", m_channel, get_playback_control_msg(c), queued ? 1 : 0);
    } else if (reverse_control(c)) {
        std::uint8_t body[16];
        put_time(body, m_request.begin_time, false);
        put_time(body + 8, m_request.end_time, false);
        queued = PushMsg(kMainControl, static_cast<std::uint16_t>(c), body, sizeof body);
        std::printf("playback_ch_%u control %s %04u-%02u-%02u %02u:%02u:%02u --- %04u-%02u-%02u %02u:%02u:%02u "
                    "queued:%d\n",
                    m_channel, get_playback_control_msg(c), m_request.begin_time.year, m_request.begin_time.month,
                    m_request.begin_time.day, m_request.begin_time.hour, m_request.begin_time.minute,
                    m_request.begin_time.second, m_request.end_time.year, m_request.end_time.month,
                    m_request.end_time.day, m_request.end_time.hour, m_request.end_time.minute,
                    m_request.end_time.second, queued ? 1 : 0);
    }
    std::fflush(stdout);
    return queued;
}

void DevRecordPlayWrapper::CloseSocket()
{
    std::lock_guard<std::mutex> lock(m_socketMutex);
    // The flag makes a second call harmless: when no sender could be started, RecordPlay closes
    // the socket and CloseSequence then tries again.
    if (m_socketOpen) {
        m_socket.Close(__LINE__);
        m_socketOpen = false;
    }
}

// Returns false only when the whole time passed in silence. Waiting here and not in the receive
// lets RecvStream answer a silence with a message and keep the link. An interrupted wait starts
// over with the full time.
bool DevRecordPlayWrapper::ReceiveReady()
{
    pollfd p{};
    p.fd = m_socket.sock();
    p.events = POLLIN;
    int rc;
    do {
        rc = ::poll(&p, 1, static_cast<int>(remote_play_timing().receive_seconds * 1000));
    } while (rc < 0 && errno == EINTR);
    return rc != 0; // a failure shows in the receive that follows
}

// Receives until a stop, a lost login, a failed receive or too many silences. It never reconnects
// itself; returning sends RecordPlay through CloseSequence and into its next turn.
void DevRecordPlayWrapper::RecvStream(bool control_sent)
{
    FrameBuf buf;
    PackBuf pack;
    const bool v1 = m_conn->recorded_crypto_mode() == kV1Mode;
    bool pending;
    {
        // Only the copy is made under the lock, since RequestMoreData tries to take the same one
        // and has to find it free.
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        pending = m_requestPending;
    }
    m_timeouts = 0;
    if (pending) {
        RequestMoreData();
        m_timeouts = 1;
    }
    m_printNextFrame = true;
    bool first_v1 = true;
    while (!stopping() && m_conn->login_event.WaitEvent(0) == 1) {
        if (!ReceiveReady()) {
            // A silence of the receive time-out.
            if (m_timeouts >= kTimeoutLimit)
                break;
            {
                std::lock_guard<std::mutex> lock(m_callbackMutex);
                pending = m_requestPending;
            }
            // An open request is repeated and counted. With none open, for instance after a hold
            // or the end of the data, silence is normal: a keep-alive goes out and nothing is
            // counted, so a paused playback can last.
            if (pending) {
                RequestMoreData();
                ++m_timeouts;
            } else {
                PushMsg(kMainKeepAlive, 0, nullptr, 0);
            }
            continue;
        }
        play_received received;
        if (!play_receive_step(m_socket, v1, buf, pack, received))
            break;
        const unsigned kind = received.kind;
        if (received.v1_frame && first_v1) {
            std::printf("[%s ch:%d this:%p] [normal]playback_ch_%d, recv encrypt_frame:%d\n", m_name.c_str(),
                        static_cast<int>(m_channel), static_cast<void*>(this), static_cast<int>(m_channel),
                        received.cipher_length != 0 ? 1 : 0);
            std::fflush(stdout);
            first_v1 = false;
        }
        // A message of whatever kind proves the link alive and starts the count afresh.
        m_timeouts = 0;
        switch (kind) {
        case kKindRepos:
        case kKindReposOther:
            RepositionReply(control_sent);
            break;
        case kKindNoData:
            notify_status(kPlayNoData);
            EndOfData(false);
            break;
        case kKindEnd:
            std::printf("[%s ch:%d this:%p] playback_ch_%u end, last frame type:%c time:%llu\n", m_name.c_str(),
                        static_cast<int>(m_channel), static_cast<void*>(this), m_channel,
                        m_lastFrameHeader[4] ? static_cast<char>(m_lastFrameHeader[4]) : '-',
                        static_cast<unsigned long long>(load_u64(m_lastFrameHeader + 16)));
            std::fflush(stdout);
            notify_status(kPlayRecordEnd);
            // Without V1 the stream comes in packs, which reverses the order of the calls in
            // EndOfData.
            EndOfData(!v1);
            break;
        case kKindNoBandwidth:
            notify_status(kPlayNoBandwidth);
            break;
        default:
            break;
        }
        // DeliverFrame calls the callback without checking it, so the check belongs here.
        if (received.frame && m_request.data_callback)
            DeliverFrame(received.frame, received.length);
    }
    // The send thread may still write: the socket is shut down here, closed after it ended.
    std::lock_guard<std::mutex> lock(m_socketMutex);
    if (m_socketOpen)
        m_socket.KillSocket(__LINE__);
}

void DevRecordPlayWrapper::RepositionReply(bool& control_sent)
{
    // Nothing in this library asks for a repositioning apart from the open's control
    // message, so a reply nobody asked for is taken as answered too: the stream goes on
    // from where the device put it.
    if (gEnableRecordPlayStatus)
        vqnet_log_printf("%s recordplay=%p Repos OK%s\n", m_name.c_str(), static_cast<void*>(this),
                         control_sent ? "" : " (unasked)");
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        // The old position no longer holds. If the link breaks before the next 'I' or 'V' frame,
        // the reopen uses begin_time as it stands.
        std::memset(m_lastFrameHeader, 0, sizeof m_lastFrameHeader);
        m_resumeTime = 0;
    }
    {
        std::lock_guard<std::mutex> lock(m_callbackMutex);
        // Data may flow again after an end, and with the request marked as open, a silence makes
        // RecvStream ask for it.
        m_endOfData = false;
        m_requestPending = true;
    }
    m_printNextFrame = true;
    control_sent = false;
}

// Hands one frame to the caller and keeps what a reopen needs. Frames shorter than a header are
// dropped, because the fields below are read without further checks.
void DevRecordPlayWrapper::DeliverFrame(const std::uint8_t* frame, std::size_t length)
{
    if (length < kFrameHeadSize)
        return;
    if (!m_firstFrame) {
        m_firstFrame = true;
        notify_status(kPlayFrameArrive);
        // One marker precedes the first frame of an open, and it is used up by that. With both
        // set, the first open sends code 0 for marker_a and a later reopen sends code 1 for
        // marker_b.
        if (m_request.marker_a || m_request.marker_b) {
            std::uint8_t marker[40];
            marker_record(marker, frame, m_request.marker_a ? 0 : 1);
            {
                std::lock_guard<std::mutex> lock(m_callbackMutex);
                m_request.data_callback(marker, 0, m_request.user_data);
            }
            if (m_request.marker_a)
                m_request.marker_a = 0;
            else
                m_request.marker_b = 0;
        }
        vqnet_log_module(VQNET_LOG_INFO, VQNET_MOD_IMPORTANT, "[%s ch:%d this:%p] network frame arrieved\n",
                             m_name.c_str(), static_cast<int>(m_channel), static_cast<void*>(this));
    }
    const char type = static_cast<char>(frame[4]);
    {
        std::lock_guard<std::mutex> lock(m_queueMutex);
        std::memcpy(m_lastFrameHeader, frame, sizeof m_lastFrameHeader);
        // Other types do not move the resume point, as a predicted frame cannot be decoded without
        // those before it. With an 'I' at second 10 and a 'P' at 11, a reopen starts at 10.
        if (type == 'V' || type == 'I')
            m_resumeTime = load_u64(frame + 16);
    }
    if (m_printNextFrame && type != 'A') {
        std::printf("[%s ch:%d this:%p] playback_ch_%u first frame type:%c time:%llu no:%u\n", m_name.c_str(),
                    static_cast<int>(m_channel), static_cast<void*>(this), m_channel, type,
                    static_cast<unsigned long long>(load_u64(frame + 16)), load_u32(frame + 8));
        std::fflush(stdout);
        m_printNextFrame = false;
    }
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    m_endOfData = false;
    const bool taken = m_request.data_callback(frame, static_cast<unsigned>(length), m_request.user_data) != 0;
    // A refused frame sends one hold per request: clearing the flag keeps further frames already
    // on their way from sending it again, until RequestMoreData sets it anew.
    if (!taken && m_requestMode && m_requestPending) {
        PushMsg(kMainFlow, kSubHold, nullptr, 0);
        m_requestPending = false;
    }
    // Without request mode the first frame settles the matter, and later silences lead to
    // keep-alives.
    if (!m_requestMode)
        m_requestPending = false;
}

// Tells the caller that the data is over, by a call with null data and length 0. If this open
// brought no frame, a marker with code 1 goes with it: before that call normally, but in pack mode
// after it, and only when the call was refused.
void DevRecordPlayWrapper::EndOfData(bool pack_mode_end)
{
    std::lock_guard<std::mutex> lock(m_callbackMutex);
    if (m_request.data_callback) {
        std::uint8_t marker[40];
        marker_record(marker, nullptr, 1);
        bool taken;
        if (pack_mode_end) {
            taken = m_request.data_callback(nullptr, 0, m_request.user_data) != 0;
            if (!taken && !m_firstFrame)
                m_request.data_callback(marker, 0, m_request.user_data);
        } else {
            if (!m_firstFrame)
                m_request.data_callback(marker, 0, m_request.user_data);
            taken = m_request.data_callback(nullptr, 0, m_request.user_data) != 0;
        }
        if (!taken && m_requestMode)
            PushMsg(kMainFlow, kSubHold, nullptr, 0);
    }
    // Blocks RequestMoreData until a frame or a repositioning clears it; with no request open,
    // RecvStream then just keeps the link alive.
    m_endOfData = true;
    m_requestPending = false;
}

} // namespace vqnet
