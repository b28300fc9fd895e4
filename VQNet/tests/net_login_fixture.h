// What the device-login tests share: the application's callbacks recorded, a device
// connection with its state machine made and stopped on the io thread, and waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net_owner_fixture.h"
#include "vq_conn/DevConnection.h"
#include "vq_conn/session_conn.h"

namespace vqnettest {

struct LoginEvent {
    enum kind_t { message, raw, login_text } kind;
    unsigned code = 0;
    std::string text;  // message: the data as text (null: empty); raw: the data; login_text: device info
    std::string reply; // login_text: the channel reply
    bool has_data = false;
    std::uint32_t mode_record_size = 0; // 121/122/127: the record's size field
    std::string region;                 // 121/122/127: the region list text
};

class LoginCalls {
public:
    static void OnMessageEx(unsigned code, void* data, void* user)
    {
        LoginEvent e{LoginEvent::message, code};
        e.has_data = data != nullptr;
        if (data && (code == 121 || code == 122 || code == 127)) {
            const auto* info = static_cast<const vqnet::VQNetP2PModeInfo*>(data);
            e.mode_record_size = info->size;
            e.region = info->region_list ? info->region_list : "";
        } else if (data) {
            e.text = static_cast<const char*>(data);
        }
        static_cast<LoginCalls*>(user)->Add(std::move(e));
    }
    static void OnRaw(unsigned short code, const char* data, unsigned length, void* user)
    {
        LoginEvent e{LoginEvent::raw, code};
        e.text.assign(data ? data : "", data ? length : 0);
        static_cast<LoginCalls*>(user)->Add(std::move(e));
    }
    static void OnLoginText(unsigned code, const char* info, const char* reply, void* user)
    {
        LoginEvent e{LoginEvent::login_text, code};
        e.text = info ? info : "";
        e.reply = reply ? reply : "";
        static_cast<LoginCalls*>(user)->Add(std::move(e));
    }

    void Add(LoginEvent e)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(std::move(e));
        m_cv.notify_all();
    }

    // Waits (bounded) until `pred` holds for the events so far.
    bool WaitFor(const std::function<bool(const std::vector<LoginEvent>&)>& pred,
                 std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, limit, [&] { return pred(m_events); });
    }
    bool WaitCode(unsigned code, std::chrono::milliseconds limit = std::chrono::seconds(10))
    {
        return WaitFor([&](const std::vector<LoginEvent>& ev) { return Count(ev, code) > 0; }, limit);
    }
    static int Count(const std::vector<LoginEvent>& ev, unsigned code)
    {
        int n = 0;
        for (const LoginEvent& e : ev)
            n += e.code == code ? 1 : 0;
        return n;
    }
    std::vector<LoginEvent> Events()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    std::vector<unsigned> MessageCodes()
    {
        std::vector<unsigned> codes;
        for (const LoginEvent& e : Events())
            if (e.kind == LoginEvent::message)
                codes.push_back(e.code);
        return codes;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.clear();
    }

    // Puts the callbacks and this recorder into a login record.
    void Fill(vqnet::dev_login_info& info)
    {
        info.message_callback_ex = reinterpret_cast<void*>(&LoginCalls::OnMessageEx);
        info.alarm_callback = reinterpret_cast<void*>(&LoginCalls::OnRaw);
        info.login_text_callback = reinterpret_cast<void*>(&LoginCalls::OnLoginText);
        info.user_data = this;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<LoginEvent> m_events;
};

// Runs `fn` on the network io thread and waits for it.
template <class F>
bool OnIo(F&& fn)
{
    return NetIo().sync_call(std::forward<F>(fn));
}

} // namespace vqnettest
