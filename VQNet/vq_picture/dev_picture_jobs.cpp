/*
 * Supplies the request bodies and reply handling of three jobs that run on DevSocketJob's worker.
 * For each attempt the base class calls Body, sends the request and passes an accepted reply to
 * Step, which may go on reading from the same socket. Finish runs once after the last attempt,
 * which lets the timing and stored-picture jobs report an end even if no request succeeded.
 * Callbacks run on the worker thread, so a slow one delays both the job and anyone waiting in
 * Stop.
 */
#include "vq_picture/dev_picture_jobs.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "vq_common/vq_bytes.h"
#include "vq_common/vq_media_pack.h"
#include "vq_conn/DevConnection.h"

namespace vqnet {

namespace {

constexpr int kMiB = 1 << 20;
constexpr std::uint8_t kPackEnd = 3;
constexpr std::uint8_t kPackNoData = 2;
constexpr std::size_t kLoginAt = 32;

// The low half comes first: the u32 values 1 and 2 give 0x200000001.
std::uint64_t load_u64(const std::uint8_t* p)
{
    return std::uint64_t{load_u32(p)} | (std::uint64_t{load_u32(p + 4)} << 32);
}

// The body of a caller's block whose first u32 is its own length (at most `limit` bytes
// are taken; a block shorter than its length field is not read past 4 bytes).
std::vector<std::uint8_t> counted_block(const void* block, std::size_t limit)
{
    std::vector<std::uint8_t> out;
    if (!block)
        return out;
    const std::size_t length = load_u32(static_cast<const std::uint8_t*>(block));
    // The length counts its own 4 bytes, so a block announcing 20 is copied as 20 bytes; with a
    // limit of 64, an announced 100 is cut to 64.
    const std::size_t n = length < limit ? length : limit;
    out.assign(static_cast<const std::uint8_t*>(block), static_cast<const std::uint8_t*>(block) + n);
    return out;
}

} // namespace

// ---- timing ----

CTimingConn::CTimingConn(DevConnection* conn, const VQNetTimingParam& request)
    : DevSocketJob(conn, {"timing", 721, 5, 35, 4096, 1}), m_callback(request.callback), m_user(request.user_data),
      m_body(counted_block(request.body, static_cast<std::size_t>(-1)))
{
}

void CTimingConn::Step(MsgBuf& reply)
{
    // Set even without a callback. The job has a single attempt, so Step runs at most once and a
    // callback is called exactly once per worker run: here with the body or in Finish with null.
    m_delivered = true;
    if (m_callback)
        m_callback(reply.body(), m_user);
}

void CTimingConn::Finish()
{
    if (!m_delivered && m_callback)
        m_callback(nullptr, m_user);
}

// ---- asynchronous capture ----

CAsyncDeviceCapture::CAsyncDeviceCapture(DevConnection* conn, const QZKNetDevCaptureParam& request)
    : DevSocketJob(conn, {"async_capture", 306, 5, 15, kMiB, 1}), m_request(request)
{
    // Forces a terminator, because fopen and remove read the path as a C string.
    m_request.path[sizeof m_request.path - 1] = 0;
}

std::vector<std::uint8_t> CAsyncDeviceCapture::Body()
{
    std::vector<std::uint8_t> body(20);
    // The layout is four fields: the total length 20 at 0, the login value at 4, the channel at 8
    // and the 8-byte device value at 12, which ends at 20.
    store_u32(body.data(), 20);
    store_u32(body.data() + 4, m_conn->login_value());
    store_u32(body.data() + 8, m_request.channel);
    std::memcpy(body.data() + 12, m_request.device_value, 8);
    return body;
}

void CAsyncDeviceCapture::Step(MsgBuf& reply)
{
    // A reply too short to announce a length, no picture, or one past the limit: no file.
    if (reply.head.size < 4)
        return;
    const std::uint32_t length = load_u32(reply.body());
    if (length == 0 || length > kMaxPicture)
        return;
    // The picture is not part of the reply's body but follows it on the same socket, so it is read
    // here, before the loop closes that socket. The file is opened only once all of it has
    // arrived; a broken transfer leaves an existing file untouched.
    std::unique_ptr<std::uint8_t[]> picture(new (std::nothrow) std::uint8_t[length]);
    if (!picture || !socket().Recv(picture.get(), length))
        return;
    std::FILE* f = std::fopen(m_request.path, "wb");
    if (!f)
        return;
    const bool written = std::fwrite(picture.get(), 1, length, f) == length;
    // fclose stands first in the condition so that the file is closed in every case before it may
    // be removed.
    if (std::fclose(f) != 0 || !written)
        std::remove(m_request.path); // no half picture is left behind
}

// ---- pictures stored on the device ----

GetDevicePicture::GetDevicePicture(DevConnection* conn, const VQNetGetPictureParam& request)
    : DevSocketJob(conn, {"capture", 277, 5, 5, kMiB, 3}), m_body(counted_block(request.body, kMaxBody)),
      m_data(request.data_callback), m_message(request.message_callback), m_user(request.user_data)
{
}

std::vector<std::uint8_t> GetDevicePicture::Body()
{
    std::vector<std::uint8_t> body = m_body;
    // The login value fills bytes 32 to 35 of a fresh copy, so each attempt carries the value
    // current at that time. A body shorter than 36 bytes goes out unchanged.
    if (body.size() >= kLoginAt + 4)
        store_u32(body.data() + kLoginAt, m_conn->login_value());
    return body;
}

void GetDevicePicture::Message(unsigned code)
{
    if (m_message)
        m_message(code, m_user);
}

void GetDevicePicture::Refused(unsigned result)
{
    // A refusal does not end the job: Attempt returns false and the loop tries again, so the same
    // message can come up to three times. Other results are passed over without a message.
    switch (result) {
    case 50:
    case 407: Message(kPictureNoAuth); break;
    case 68: Message(kPictureNoBandwidth); break;
    case 322: Message(kPictureDevicePlayback); break;
    case 325: Message(kPictureDiskFormat); break;
    case 360: Message(kPictureDiskChanging); break;
    case 409: Message(kPictureNotActivated); break;
    default: break;
    }
}

void GetDevicePicture::Step(MsgBuf&)
{
    // Both buffers belong to this one attempt, so a partly assembled frame never runs into the
    // answer to the next request.
    FrameBuf buf;
    PackBuf pack;
    while (running() && m_conn->login_event.WaitEvent(0) == 1) {
        // Losing the stream only ends this step; while attempts remain, the loop sends the whole
        // request again.
        if (!socket().RecvPack(pack))
            return;
        const std::uint8_t type = PackHead::read(pack.data).pack_type;
        if (type == kPackEnd) {
            std::printf("======recv file end\n");
            Message(kPictureAnswerEnd);
            // Without this the loop would take the return for an ordinary end of step and request
            // the pictures again.
            NoMoreAttempts();
            return;
        }
        if (type == kPackNoData) {
            std::printf("======recv file no data\n");
            Message(kPictureNoData);
            NoMoreAttempts();
            return;
        }
        if (!FrameBuf::AddPack(buf, pack, true))
            continue;
        const std::uint8_t* frame = buf.data.get();
        const std::uint32_t size = load_u32(frame + 12);
        // Drops a frame whose header announces more data than was assembled; otherwise the
        // callback would be given a size reaching past the buffer.
        if (buf.frame_length < kFrameHeadSize + std::size_t{size})
            continue;
        std::printf("======recv frame:no:%u, type:%c, encode type:%d\n", load_u32(frame + 8),
                    static_cast<char>(frame[4]), frame[5]);
        if (!m_data)
            continue;
        VQNetPictureFrame p;
        std::memset(&p, 0, sizeof p);
        // Points into the assembly buffer, which is gone when this step ends, so the callback has
        // to copy what it wants to keep.
        p.data = frame + kFrameHeadSize;
        p.size = size;
        p.kind = frame[5] == kPictureFrameCodec5 ? kPictureFrameCodec5 : kPictureFrameOther;
        p.time = load_u64(frame + 16);
        m_data(&p, m_user);
    }
}

void GetDevicePicture::Finish()
{
    // Follows any other message of the job, for example 309 and then 300 after a complete answer.
    Message(kPictureEnded);
}

} // namespace vqnet
