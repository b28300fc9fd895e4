/*
 * Carries the talk operations of a play handle to one audio part and keeps malformed input away
 * from it. Starting configures the part and then opens it; stopping or destroying the instance
 * closes it. Received frames go the other way: they pass a type, size and pack check and reach the
 * part only while its receive mode is the playing one.
 */
#include "audio/DualTalk.h"

CDualTalk::CDualTalk()
{
    m_nKind = VQPLAY_KIND_DUAL_TALK;
}

CDualTalk::~CDualTalk()
{
    m_audio.Close();
}

int CDualTalk::StartDualTalk(AudioTalkConfig_Ex* config)
{
    if (!config)
        return -1;
    const int configured = m_audio.ConfigureTalk(*config);
    if (configured != 0)
        return configured;
    return m_audio.Open();
}

int CDualTalk::StopDualTalk()
{
    m_audio.Close();
    return 0;
}

int CDualTalk::RegisterSetDualCallback(VQPlayDualTalkCallback callback, void* user)
{
    return m_audio.RegisterCallback(callback, user);
}

int CDualTalk::SendDualTalkData(const char* data, int length)
{
    return m_audio.SendTalkData(data, length);
}

int CDualTalk::InputNetFrame(__VQ_FRAME_S__* frame, int length)
{
    if (!frame || length <= 0 || frame->frame_head.FrameType != VQ_FRAME_A)
        return -1;
    const VQFrameHead& head = frame->frame_head;
    // The record must hold its payload, and only whole packs are taken.
    if (length < VQ_FRAME_HEAD_SIZE ||
        static_cast<uint64_t>(head.FrameSize) > static_cast<uint64_t>(length) - VQ_FRAME_HEAD_SIZE)
        return -1;
    // The zero test comes first because the remainder would divide by zero. With PackLen 160, a
    // FrameSize of 480 passes as three packs, while 500 leaves 20 bytes over and is refused.
    if (head.AudioHead.PackLen == 0 || head.FrameSize % head.AudioHead.PackLen != 0)
        return -1;
    // In another receive mode a well-formed frame is dropped and still answers 0; the result of
    // Update is not passed on either.
    if (m_audio.ReceiveMode() == kReceiveModePlay)
        m_audio.Update(frame);
    return 0;
}

int CDualTalk::SetPlayVolume(int volume) { return m_audio.SetVolume(volume); }
int CDualTalk::GetPlayVolume() { return m_audio.GetVolume(); }
int CDualTalk::SetMute(bool mute) { return m_audio.SetMute(mute); }
int CDualTalk::GetMute() { return m_audio.GetMute(); }

int CDualTalk::RegisterSetAudioDbCallback(VQPlayAudioDbCallback callback, void* user)
{
    m_audio.SetLevelCallback(callback, user);
    return 0;
}

int CDualTalk::RegisterManyCallbacks(const VQPlayManyCallbacks* callbacks)
{
    if (!callbacks)
        return -1;
    m_audio.SetCallbackSet(*callbacks);
    return 0;
}

int CDualTalk::VideoMouseEvent(int, float, float, float) { return -1; }
