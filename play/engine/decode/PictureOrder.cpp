#include "decode/PictureOrder.h"

#include <algorithm>
#include <limits>

namespace vq {

int64_t PictureOrder::Enter(const VQFrameHead& head)
{
    if (m_frames.size() >= kMaxHeld) {
        // The oldest frame never came out: its time goes with it, as the earliest one.
        m_frames.pop_front();
        Times dropped;
        TakeEarliest(&dropped);
    }
    const int64_t token = m_next;
    m_next = m_next == std::numeric_limits<int64_t>::max() ? 0 : m_next + 1;
    m_frames.push_back(Frame{token, head});
    m_times.push_back(Times{head.Time2, head.Time});
    return token;
}

void PictureOrder::TakeEarliest(Times* out)
{
    if (m_times.empty())
        return;
    auto earliest = std::min_element(m_times.begin(), m_times.end(), [](const Times& a, const Times& b) {
        return a.time2 != b.time2 ? a.time2 < b.time2 : a.time < b.time;
    });
    *out = *earliest;
    *earliest = m_times.back();
    m_times.pop_back();
}

bool PictureOrder::Leave(int64_t token, VQFrameHead* head)
{
    auto it = std::find_if(m_frames.begin(), m_frames.end(), [token](const Frame& f) { return f.token == token; });
    if (it == m_frames.end())
        return false;
    if (head)
        *head = it->head;
    m_frames.erase(it);
    Times earliest{0, 0};
    TakeEarliest(&earliest);
    if (head) {
        head->Time2 = earliest.time2;
        head->Time = earliest.time;
    }
    return true;
}

void PictureOrder::Forget(int64_t token)
{
    auto it = std::find_if(m_frames.begin(), m_frames.end(), [token](const Frame& f) { return f.token == token; });
    if (it == m_frames.end())
        return;
    const Times own{it->head.Time2, it->head.Time};
    m_frames.erase(it);
    auto t = std::find_if(m_times.begin(), m_times.end(),
                          [&own](const Times& x) { return x.time2 == own.time2 && x.time == own.time; });
    if (t != m_times.end()) {
        *t = m_times.back();
        m_times.pop_back();
    }
}

void PictureOrder::Clear()
{
    m_frames.clear();
    m_times.clear();
}

} // namespace vq
