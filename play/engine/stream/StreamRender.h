// The render part of a stream player: binds the instance to its native window, owns the
// renderer, hands each picture the pacing chose to the renderer or to a user callback,
// reports picture-size and fisheye changes, and keeps the renderer's settings while the
// view is lost.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "render/BaseRender.h"
#include "decode/Picture.h"
#include "render/BmpPicture.h"
#include "VQPlayTypes.h"
#include "sync/vq_mutex.h"

namespace vq {

// Copies the settings that follow a window from one renderer to the next: texts, draw
// callbacks, proportion, the wrapper's draw callback, the fisheye key and the uploaded
// pictures (moved: the source's table is left empty).
void MoveRenderSettings(CBaseRender& from, CBaseRender& to);

class VideoRenderWrapper {
public:
    using MessageCallback = VQPlayMessageCallback;
    using RenderCallback = int (*)(void* picture, void* user, int real);

    explicit VideoRenderWrapper(int renderKind);
    ~VideoRenderWrapper();
    VideoRenderWrapper(const VideoRenderWrapper&) = delete;
    VideoRenderWrapper& operator=(const VideoRenderWrapper&) = delete;

    // Binds a window (0 unbinds): creates the renderer for it and gives it the saved
    // settings, the text and the number.
    void BindWindow(uintptr_t window, const char* text, int number);
    // Binds a window keeping the text and number given last (0 unbinds).
    void BindWindow(uintptr_t window);
    uintptr_t Window();
    // True when a window is bound or a picture callback is registered.
    bool HasWindow();

    // 0 shown (or handed to a callback), 1 the render callback declined the picture,
    // -2 the render callback failed.
    int Update(__VQ_PICTURE_S__* picture, bool real);

    // Registers the picture callback and builds the placeholder picture from its BMP.
    int RegisterPictureCallback(const PictureCallbackParam* param);
    // Hands over the placeholder (null when none); the caller frees it.
    __VQ_PICTURE_S__* TakePlaceholder();
    __VQ_PICTURE_S__* Placeholder();

    void SetMessageCallback(MessageCallback callback, void* user);
    void SetFrameInfoCallback(VQPlayFrameInfoCallback callback, void* user);
    void SetRenderCallback(RenderCallback callback, void* user);

    // Lost view: the settings are kept for the next renderer and the renderer released.
    void ReleaseRenderer();
    bool HasRenderer();

    int FishSetMode(int mode);
    int SetOsdString(int slot, const __osd_info_t& info);
    int RemoveOsdstring(int slot);
    int GetAllOsdstring(__osd_info_t* infos, bool* enabled);
    int RegisterDrawFun(VQRenderDrawFun callback, void* user);
    int GetPlayPicSize(int* width, int* height);
    int RenderActualProportion(int mode);

    // Runs `call` on the renderer under the lock; `without` when no renderer exists (an
    // operation given before the window is lost, never queued).
    template <typename Call>
    int WithRenderer(int without, Call&& call)
    {
        vq_mutex_guard lock(m_lock);
        return m_render ? call(*m_render) : without;
    }
    // Fisheye control reaches the renderer only while a fisheye mode is in force.
    int FishControl(_FISH_CONTROL_REQ_S_* request);

private:
    CBaseRender* CreateRendererLocked(bool fisheye);

    const int m_renderKind;
    vq_mutex m_lock; // the renderer pointer and every call into it (held while a picture is drawn)
    // Written under m_lock, read without it: the decode side asks for it while a picture
    // is being drawn and must not wait for the draw.
    std::atomic<uintptr_t> m_window{0};
    bool m_windowMarker = false;
    std::string m_text;
    int m_number = 0;
    int m_fishMode = VQ_FISHEYE_COMB_NONE;
    int m_wantedFishMode = VQ_FISHEYE_COMB_NONE;
    std::unique_ptr<CBaseRender> m_render;
    std::unique_ptr<CBaseRender> m_saved;

    vq_mutex m_callbackLock; // callbacks, the placeholder and the reported state
    VQPlayPictureCallback m_pictureCallback = nullptr;
    void* m_pictureUser = nullptr;
    std::vector<uint8_t> m_bmp;
    __VQ_PICTURE_S__* m_placeholder = nullptr;
    MessageCallback m_msgCallback = nullptr;
    void* m_msgUser = nullptr;
    bool m_fisheyeStream = false;
    VQPlayFrameInfoCallback m_frameInfoCallback = nullptr;
    void* m_frameInfoUser = nullptr;
    int m_reportedWidth = 0;
    int m_reportedHeight = 0;
    RenderCallback m_renderCallback = nullptr;
    void* m_renderUser = nullptr;
};

} // namespace vq
