// The renderer interface: per-window presentation state that the views read when they
// draw (texts, user and wrapper draw callbacks, view area, proportion mode, overlay
// pictures, fisheye key), and where the picture goes inside the view. It draws nothing.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "decode/Picture.h"
#include "VQPlayTypes.h"

// A rectangle of whole pixels.
struct RECT {
    int left;
    int top;
    int right;
    int bottom;
};

// User draw callback: (GL context, view width, view height, user, left margin, top margin).
typedef void (*VQRenderDrawFun)(void* context, unsigned width, unsigned height, void* user, unsigned left,
                                unsigned top);
// Wrapper draw callback: called after each picture with a null first argument.
typedef VQPlayWrapperDrawCallback VQRenderWrapperDrawFun;

class CBaseRender {
public:
    static constexpr int kOsdSlots = 36;
    static constexpr int kFirstPictureSlot = 1;
    static constexpr int kLastPictureSlot = 23;

    // One overlay picture: the uploaded bytes and what they decoded to (null when they are
    // not a PNG that could be read).
    struct OverlayPicture {
        uint8_t* data = nullptr;
        int length = 0;
        void* decoded = nullptr; // vq_png block with room for a VQPngHeader in front
    };

    CBaseRender(uintptr_t window, bool fisheye, bool directHardwarePictures);
    virtual ~CBaseRender();
    CBaseRender(const CBaseRender&) = delete;
    CBaseRender& operator=(const CBaseRender&) = delete;

    virtual int Update(__VQ_PICTURE_S__* picture, bool& unused);
    virtual int RenderActualProportion(int mode);
    virtual int FishSetMode(vqFISHEYE_COMB_TYPE_E mode);
    virtual int FishControl(_FISH_CONTROL_REQ_S_* request);
    virtual int SetColor(const vq_color* color);
    virtual int DrawLine(const vq_rect* rects, int count);
    virtual int DrawRect(const vq_rect* rects, int count);
    virtual int DrawSolidRect(const vq_rect* rects, int count, float alpha);
    virtual int DrawHollowCircle(const vq_rect* rects, int count);
    virtual int DrawText(const char* text, const vq_rect* rect);
    virtual int UploadPictureFromMemory(const void* data, int length);
    virtual int DeletePicture(int slot);
    virtual int DrawPicture(int slot, const vq_rect* rect, float alpha);
    virtual void RenderNotify(uintptr_t value);
    virtual int SetZoomCallback(const VQPlayZoomCallbackParam* param);
    virtual void FishNotify();
    virtual int SurfaceChange(uintptr_t value);
    virtual int WindowInZoomStatus();
    virtual int SetScaleSize(int size);
    virtual int VideoMouseEvent(int event, float x, float y, float z);

    // Draws one picture, first copying a hardware picture to a software one unless the
    // renderer takes hardware pictures directly.
    int UpdateBase(__VQ_PICTURE_S__* picture, bool& unused);
    int SetOsdString(int slot, const __osd_info_t& info);
    int RemoveOsdstring(int slot);
    int GetAllOsdstring(__osd_info_t* infos, bool* enabled);
    int RegisterDrawFun(VQRenderDrawFun callback, void* user, uintptr_t window);
    // The caller's thread (zoom, draw callback) sets the view area and the user draw
    // callback while the view's drawing thread reads them with the picture size and the
    // proportion mode: all of them under m_viewLock.
    int AdjustViewArea(int left, int right, int top, int bottom);
    void GetPicRectAndBltRect(RECT* pic, RECT* target, const RECT* view) const;
    void SetPictureSize(int width, int height);
    void GetPictureSize(int* width, int* height) const;
    // The user draw callback as registered, read by the drawing thread under m_viewLock.
    void GetDrawFun(VQRenderDrawFun* callback, void** user) const;

    // The centred square of an I420 picture (even side) for the fisheye view; the
    // destination's planes follow the record in one allocation of at least
    // sizeof(record) + S * S * 3 / 2 bytes. False when the source has no square to give.
    static bool CorrectFishEyeFrame(const __VQ_DEC_FRAME_S__& source, __VQ_DEC_FRAME_S__* destination);
    static bool CorrectFishEyeFrame(const __VQ_PICTURE_S__& source, __VQ_PICTURE_S__* destination);

    // Set by the wrapper that owns the instance (RegisterSdkwrapperDrawCallback).
    void SetWrapperDrawCallback(VQRenderWrapperDrawFun callback, void* user);
    void SetFisheyeKey(const std::string& text, int number);

    uintptr_t m_hWnd;
    mutable std::mutex m_viewLock;
    int m_nPicWidth = 0;
    int m_nPicHeight = 0;
    bool m_bOsdEnabled[kOsdSlots] = {};
    __osd_info_t m_osdInfo[kOsdSlots] = {};
    VQRenderDrawFun m_pDrawFun = nullptr;
    void* m_pDrawUser = nullptr;
    bool m_bViewAreaActive = false;
    int m_nViewAreaChangeCount = 0;
    RECT m_viewArea = {0, 0, 0, 0};
    int m_nProportionMode = 0;
    bool m_bProportionChanged = false;
    const bool m_bDirectHardwarePictures;
    const bool m_bFisheye;
    VQRenderWrapperDrawFun m_pWrapperDraw = nullptr;
    void* m_pWrapperUser = nullptr;
    OverlayPicture m_pictures[kLastPictureSlot + 1];
    void* m_pZoomCallback = nullptr;
    void* m_pZoomUser = nullptr;
    std::string m_fisheyeKeyText;
    int m_nFisheyeKeyNumber = 0;
};
