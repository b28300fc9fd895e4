// Capture of the stream player: the picture on screen on request, or every decoded
// picture while a capture callback is set.
#include <cstdio>

#include "record/Capture.h"
#include "decode/FFmpegDecoder.h"
#include "stream/NetStreamPlay.h"
#include "render/SnapshotWriter.h"

int CNetStreamPlay::CapturePicture(const char* path)
{
    if (!path)
        return -1;
    _CAPTURE_CALLBACK_PARAM_ request{};
    request.kind = vq::kCaptureToFile;
    request.target = const_cast<char*>(path);
    return CaptureShownPicture(request);
}

int CNetStreamPlay::CapturePictureBuf(VQPlayCaptureBufCallback callback, void* user, int format)
{
    if (!callback)
        return -1;
    _CAPTURE_CALLBACK_PARAM_ request{};
    request.kind = vq::kCaptureToBufferCallback;
    request.target = reinterpret_cast<void*>(callback);
    request.user = user;
    request.format = format;
    return CaptureShownPicture(request);
}

int CNetStreamPlay::SetCapturePictureCallback(VQPlayCaptureCallback callback, void* user, int format)
{
    // All three fields change under the lock CaptureDecodedPicture reads them under, so a callback
    // is not paired with another one's user or format. A null callback ends the capture.
    vq_mutex_guard lock(m_queueLock);
    m_captureCallback = callback;
    m_captureUser = user;
    m_captureFormat = format;
    return 0;
}

// Copies the shown picture under the picture lock and saves the copy after it. Answers -1 when not
// started, when nothing but the placeholder is shown, or when copying or saving fails.
int CNetStreamPlay::CaptureShownPicture(_CAPTURE_CALLBACK_PARAM_& request)
{
    {
        vq_mutex_guard lock(m_queueLock);
        if (!m_bStarted)
            return -1;
    }
    __VQ_PICTURE_S__* const placeholder = m_render.Placeholder();
    __VQ_PICTURE_S__* copy = nullptr;
    bool shortage = false;
    int wanted = 0;
    {
        // Only the copy is made under the picture lock; encoding and writing come after.
        vq_mutex_guard lock(m_pictureLock);
        if (m_pShowPicture && m_pShowPicture != placeholder) {
            // The result may be the shown picture itself or a separate one. Just a separate one is
            // freed below, since the shown picture still belongs to m_pShowPicture.
            __VQ_PICTURE_S__* sw = CFFmpegDecoderBase::GetSwPicture(m_pShowPicture);
            if (sw) {
                copy = vq::AllocPicture(sw->head, sw->dec.width, sw->dec.height);
                if (!copy) {
                    shortage = true;
                    wanted = static_cast<int>(vq::PictureBlockSize(sw->dec.width, sw->dec.height));
                } else if (!vq::CopyToPicture(sw->dec, copy)) {
                    // A failed copy ends in the plain -1 below and does not count as a shortage.
                    ZKFreePicture(copy);
                    copy = nullptr;
                }
            }
            if (sw != m_pShowPicture)
                ZKFreePicture(sw);
        }
    }
    if (shortage) {
        // Decode and InputNetFrame look at this count too: while it is not zero, no decoded
        // picture is kept and no input is queued.
        ++m_shortageCount;
        std::printf(request.kind == vq::kCaptureToFile
                        ? "[%s ch:%d this:%p] ===tolvan [resources shortage] capture new fail, size:%d\n"
                        : "[%s ch:%d this:%p] ===tolvan [resources shortage] capture to buffer new fail, size:%d\n",
                    __func__, m_logChannel, static_cast<void*>(this), wanted);
        return -1;
    }
    if (!copy)
        return -1;
    request.time = copy->head.Time;
    const bool saved = vq::SaveImageWithoutLock(&copy->dec, request);
    ZKFreePicture(copy);
    return saved ? 0 : -1;
}

// True means the picture was taken over and freed, so Decode must drop its pointer and the picture
// never reaches the decoded list. False leaves it with the caller.
bool CNetStreamPlay::CaptureDecodedPicture(__VQ_PICTURE_S__* picture)
{
    _CAPTURE_CALLBACK_PARAM_ request{};
    {
        // The settings are copied so that the save runs without the queue lock; a callback
        // replaced meanwhile can still get this picture.
        vq_mutex_guard lock(m_queueLock);
        if (!m_captureCallback)
            return false;
        request.kind = vq::kCaptureToCaptureCallback;
        request.target = reinterpret_cast<void*>(m_captureCallback);
        request.user = m_captureUser;
        request.format = m_captureFormat;
    }
    request.time = picture->head.Time;
    vq::SaveImageWithoutLock(&picture->dec, request);
    ZKFreePicture(picture);
    return true;
}
