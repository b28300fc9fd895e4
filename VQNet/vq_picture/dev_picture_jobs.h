// Three jobs on the shared attempt loop: the timing request (its reply body to the
// caller), the asynchronous capture (a picture into a file, nothing reported) and the
// pictures stored on the device (each picture frame to the caller, with messages).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "VQNetPicture.h"
#include "vq_picture/dev_socket_job.h"

namespace vqnet {

// The messages of the stored-picture job; they share their numbers with remote playback.
enum picture_message : unsigned {
    kPictureEnded = 300,
    kPictureNoData = 301,
    kPictureDevicePlayback = 306,
    kPictureDiskFormat = 307,
    kPictureNoBandwidth = 308,
    kPictureAnswerEnd = 309,
    kPictureNoAuth = 310,
    kPictureDiskChanging = 311,
    kPictureNotActivated = 323,
};

// The kind of a picture frame: 5 when the frame header's codec byte says 5, else 1.
enum picture_frame_kind : std::uint32_t {
    kPictureFrameOther = 1,
    kPictureFrameCodec5 = 5,
};

class CTimingConn : public DevSocketJob {
public:
    CTimingConn(DevConnection* conn, const VQNetTimingParam& request);

protected:
    std::vector<std::uint8_t> Body() override { return m_body; }
    void Step(MsgBuf& reply) override;
    void Finish() override;

private:
    VQNetTimingCallback m_callback;
    void* m_user;
    std::vector<std::uint8_t> m_body;
    bool m_delivered = false;
};

class CAsyncDeviceCapture : public DevSocketJob {
public:
    // The largest picture taken; a larger announcement is not read.
    static constexpr std::uint32_t kMaxPicture = 16u << 20;

    CAsyncDeviceCapture(DevConnection* conn, const QZKNetDevCaptureParam& request);

protected:
    std::vector<std::uint8_t> Body() override;
    void Step(MsgBuf& reply) override;
    bool AcceptsAnyResult() const override { return true; }
    bool PauseAfterFailure(int) const override { return false; }
    bool GoOn(int left_before) const override { return left_before != 1; }

private:
    QZKNetDevCaptureParam m_request;
};

class GetDevicePicture : public DevSocketJob {
public:
    static constexpr std::size_t kMaxBody = 64;

    // The body must hold at most kMaxBody bytes (the entry refuses a longer one).
    GetDevicePicture(DevConnection* conn, const VQNetGetPictureParam& request);

protected:
    std::vector<std::uint8_t> Body() override;
    void Step(MsgBuf& reply) override;
    void Refused(unsigned result) override;
    void Finish() override;

private:
    void Message(unsigned code);

    std::vector<std::uint8_t> m_body;
    VQNetPictureCallback m_data;
    VQNetMessageCallback m_message;
    void* m_user;
};

} // namespace vqnet
