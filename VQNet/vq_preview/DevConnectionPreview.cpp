// The connection's list of live previews: requests for the same stream share one preview.
#include <algorithm>

#include "vq_conn/DevConnection.h"
#include "vq_preview/DevPreview.h"

namespace vqnet {

void* DevConnection::StartPreview(const VQNetPreviewParamV1& request)
{
    // Held across search and start, so that two simultaneous requests for one stream cannot each
    // create a preview.
    std::lock_guard<std::mutex> lock(m_previewMutex);
    for (const std::shared_ptr<DevPreview>& preview : m_previews) {
        if (!preview->same_stream(request))
            continue;
        void* handle = preview->Start(request);
        if (handle)
            ++m_previewSubscribers;
        return handle;
    }
    std::string name;
    {
        // log_tag is read under the connection's own mutex, taken here inside m_previewMutex; the
        // opposite order elsewhere could deadlock.
        std::lock_guard<std::mutex> state(mutex);
        name = log_tag;
    }
    auto preview = std::make_shared<DevPreview>(this, name);
    void* handle = preview->Start(request);
    if (!handle)
        return nullptr; // the new preview goes with its only (failed) subscriber
    m_previews.push_back(std::move(preview));
    ++m_previewSubscribers;
    return handle;
}

bool DevConnection::StopPreview(void* handle)
{
    std::lock_guard<std::mutex> lock(m_previewMutex);
    // The handle is only compared, so an unknown or already stopped one simply gives false.
    auto it = std::find_if(m_previews.begin(), m_previews.end(),
                           [&](const std::shared_ptr<DevPreview>& p) { return p->has_subscriber(handle); });
    if (it == m_previews.end())
        return false;
    if (m_previewSubscribers > 0)
        --m_previewSubscribers;
    // True means that the last subscriber left and the thread has ended. m_previewMutex stays held
    // during that wait, so preview callbacks must not call these methods.
    if ((*it)->Stop(handle))
        m_previews.erase(it);
    return true;
}

unsigned DevConnection::preview_subscriber_count()
{
    std::lock_guard<std::mutex> lock(m_previewMutex);
    return m_previewSubscribers;
}

void DevConnection::message_to_caller(unsigned code, void* user)
{
    if (!logged_in)
        return;
    // The extended callback wins when both are set.
    if (m_messageEx)
        m_messageEx(code, nullptr, user);
    else if (m_message)
        m_message(code, user);
}

} // namespace vqnet
