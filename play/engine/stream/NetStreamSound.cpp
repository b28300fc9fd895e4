// The sound of a stream player: the sound frames the decode task took out of the queue
// are played in order while the sound is open; volume, mute and the level callback.
#include <cstdlib>

#include "stream/NetStreamPlay.h"

void CNetStreamPlay::PlaySoundFrames()
{
    // Only the decode task (one at a time) fills and empties the list.
    for (__VQ_FRAME_S__* f : m_soundFrames) {
        {
            vq_mutex_guard sound(m_soundLock);
            if (m_bSoundOpen)
                m_audio.Update(f); // a refused frame is lost; playing goes on
        }
        std::free(f);
    }
    m_soundFrames.clear();
}

int CNetStreamPlay::OpenSound()
{
    vq_mutex_guard sound(m_soundLock);
    if (m_bSoundOpen)
        return 0;
    if (m_audio.Open() != 0)
        return -1;
    m_bSoundOpen = true;
    return 0;
}

int CNetStreamPlay::CloseSound()
{
    vq_mutex_guard sound(m_soundLock);
    if (m_bSoundOpen) {
        m_bSoundOpen = false;
        m_audio.Close();
    }
    return 0;
}

int CNetStreamPlay::SetPlayVolume(int volume) { return m_audio.SetVolume(volume); }
int CNetStreamPlay::GetPlayVolume() { return m_audio.GetVolume(); }
int CNetStreamPlay::SetMute(bool mute) { return m_audio.SetMute(mute); }
int CNetStreamPlay::GetMute() { return m_audio.GetMute(); }

int CNetStreamPlay::RegisterSetAudioDbCallback(VQPlayAudioDbCallback callback, void* user)
{
    m_audio.SetLevelCallback(callback, user);
    return 0;
}
