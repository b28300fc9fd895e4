// The stream player's drawing, on-screen text, view and fisheye operations: each goes to
// the renderer of the render part. Without a renderer (no window yet, or the view was
// lost) the operation is dropped and answers the renderer-less value.
#include "stream/NetStreamPlay.h"

int CNetStreamPlay::RemoveOsdstring(int index)
{
    return m_render.RemoveOsdstring(index);
}

int CNetStreamPlay::GetAllOsdstring(__osd_info_t* infos, bool* used)
{
    return m_render.GetAllOsdstring(infos, used);
}

int CNetStreamPlay::RegisterDrawFun(VQPlayDrawCallback callback, void* user, void*)
{
    return m_render.RegisterDrawFun(callback, user);
}

// The four values reach the renderer in the order they were given.
int CNetStreamPlay::AdjustViewArea(int left, int second, int third, int bottom)
{
    return m_render.WithRenderer(0, [&](CBaseRender& r) { return r.AdjustViewArea(left, second, third, bottom); });
}

int CNetStreamPlay::RenderActualProportion(int mode)
{
    return m_render.RenderActualProportion(mode);
}

int CNetStreamPlay::FishSetMode(vqFISHEYE_COMB_TYPE_E mode)
{
    return m_render.FishSetMode(mode);
}

int CNetStreamPlay::FishControl(_FISH_CONTROL_REQ_S_* request)
{
    return m_render.FishControl(request);
}

int CNetStreamPlay::SetZoomCallback(const VQPlayZoomCallbackParam* param)
{
    return m_render.WithRenderer(0, [&](CBaseRender& r) { return r.SetZoomCallback(param); });
}

int CNetStreamPlay::WindowInZoomStatus()
{
    return m_render.WithRenderer(1, [](CBaseRender& r) { return r.WindowInZoomStatus(); });
}

int CNetStreamPlay::RegisterSdkwrapperDrawCallback(void* callback, void* user)
{
    return m_render.WithRenderer(-1, [&](CBaseRender& r) {
        r.SetWrapperDrawCallback(reinterpret_cast<VQRenderWrapperDrawFun>(callback), user);
        return 0;
    });
}

int CNetStreamPlay::SurfaceChange(uintptr_t value)
{
    return m_render.WithRenderer(-1, [&](CBaseRender& r) { return r.SurfaceChange(value); });
}

int CNetStreamPlay::SetScaleSize(int size)
{
    return m_render.WithRenderer(-1, [&](CBaseRender& r) { return r.SetScaleSize(size); });
}

int CNetStreamPlay::VideoMouseEvent(int event, float x, float y, float z)
{
    return m_render.WithRenderer(-1, [&](CBaseRender& r) { return r.VideoMouseEvent(event, x, y, z); });
}

void CNetStreamPlay::RenderNotify(uintptr_t value)
{
    m_render.WithRenderer(0, [&](CBaseRender& r) {
        r.RenderNotify(value);
        return 0;
    });
}

int CNetStreamPlay::UploadPictureFromMemory(const void* data, int length)
{
    return m_render.WithRenderer(-1, [&](CBaseRender& r) { return r.UploadPictureFromMemory(data, length); });
}

// The drawing operations hold the render part's lock as well, so the renderer cannot be
// released under a call; they only record what to draw and return.
int CNetStreamPlay::DeletePicture(int pictureId)
{
    return m_render.WithRenderer(-1, [&](CBaseRender& r) { return r.DeletePicture(pictureId); });
}

int CNetStreamPlay::SetColor(const vq_color* color)
{
    return m_render.WithRenderer(-1, [&](CBaseRender& r) { return r.SetColor(color); });
}

int CNetStreamPlay::DrawLine(const vq_rect* rects, int count)
{
    return m_render.WithRenderer(-1, [&](CBaseRender& r) { return r.DrawLine(rects, count); });
}

int CNetStreamPlay::DrawRect(const vq_rect* rects, int count)
{
    return m_render.WithRenderer(-1, [&](CBaseRender& r) { return r.DrawRect(rects, count); });
}

int CNetStreamPlay::DrawSolidRect(const vq_rect* rects, int count, float alpha)
{
    return m_render.WithRenderer(-1, [&](CBaseRender& r) { return r.DrawSolidRect(rects, count, alpha); });
}

int CNetStreamPlay::DrawHollowCircle(const vq_rect* rects, int count)
{
    return m_render.WithRenderer(-1, [&](CBaseRender& r) { return r.DrawHollowCircle(rects, count); });
}

int CNetStreamPlay::DrawText(const char* text, const vq_rect* rect)
{
    return m_render.WithRenderer(-1, [&](CBaseRender& r) { return r.DrawText(text, rect); });
}

int CNetStreamPlay::DrawPicture(int pictureId, const vq_rect* rect, float alpha)
{
    return m_render.WithRenderer(-1, [&](CBaseRender& r) { return r.DrawPicture(pictureId, rect, alpha); });
}
