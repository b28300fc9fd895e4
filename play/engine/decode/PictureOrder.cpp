/*
 * Matches the pictures leaving a decoder to the frames that went in, through two lists: the
 * waiting frames in order of entry, and their times in no order. Enter adds to both; Leave takes a
 * frame out with its picture, Forget and the dropping functions without one. One backward step of
 * Time2 switches from times handed out by rank to each frame's own, until Clear.
 */
#include "decode/PictureOrder.h"

#include <algorithm>
#include <limits>

namespace vq {

int64_t PictureOrder::Enter(const VQFrameHead& head)
{
    if (m_frames.size() >= kMaxHeld)
        DropOldest();
    // Time2 values 0, 120, 40 switch the mode at the third frame; equal values do not.
    if (m_haveLast && head.Time2 < m_lastTime2)
        m_presentation = true;
    m_haveLast = true;
    m_lastTime2 = head.Time2;
    const int64_t token = m_next;
    m_next = m_next == std::numeric_limits<int64_t>::max() ? 0 : m_next + 1;
    m_frames.push_back(Frame{token, head});
    m_times.push_back(Times{head.Time2, head.Time});
    return token;
}

void PictureOrder::TakeEarliest(Times* out)
{
    // The output stays as the caller set it, so Leave falls back on the frame's own times.
    if (m_times.empty())
        return;
    auto earliest = std::min_element(m_times.begin(), m_times.end(), [](const Times& a, const Times& b) {
        return a.time2 != b.time2 ? a.time2 < b.time2 : a.time < b.time;
    });
    *out = *earliest;
    *earliest = m_times.back();
    m_times.pop_back();
}

void PictureOrder::DropOldest()
{
    // The oldest frame never came out: its own time goes with it, or, where the times
    // are handed out by rank, the earliest one.
    const Frame oldest = m_frames.front();
    m_frames.pop_front();
    Times dropped{0, 0};
    if (m_presentation)
        RemoveTimes(Times{oldest.head.Time2, oldest.head.Time});
    else
        TakeEarliest(&dropped);
}

void PictureOrder::DropStale(int64_t token)
{
    // For token 25 the frames below token 5 go; token 5 itself stays.
    while (!m_frames.empty() && m_frames.front().token < token - int64_t(kMaxHeld))
        DropOldest();
}

bool PictureOrder::Leave(int64_t token, VQFrameHead* head)
{
    DropStale(token);
    auto it = std::find_if(m_frames.begin(), m_frames.end(), [token](const Frame& f) { return f.token == token; });
    if (it == m_frames.end())
        return false;
    const Frame own = *it;
    m_frames.erase(it);
    if (m_presentation) {
        RemoveTimes(Times{own.head.Time2, own.head.Time});
        if (head)
            *head = own.head;
        return true;
    }
    // With 40, 80 and 120 waiting, a picture whose own time is 80 leaves with 40.
    Times earliest{own.head.Time2, own.head.Time};
    TakeEarliest(&earliest);
    if (head) {
        *head = own.head;
        head->Time2 = earliest.time2;
        head->Time = earliest.time;
    }
    return true;
}

void PictureOrder::RemoveTimes(const Times& times)
{
    auto t = std::find_if(m_times.begin(), m_times.end(),
                          [&times](const Times& x) { return x.time2 == times.time2 && x.time == times.time; });
    // No match is normal: ranking may already have given these times to another picture.
    if (t != m_times.end()) {
        *t = m_times.back();
        m_times.pop_back();
    }
}

void PictureOrder::Forget(int64_t token)
{
    auto it = std::find_if(m_frames.begin(), m_frames.end(), [token](const Frame& f) { return f.token == token; });
    if (it == m_frames.end())
        return;
    const Times own{it->head.Time2, it->head.Time};
    m_frames.erase(it);
    RemoveTimes(own);
}

void PictureOrder::Clear()
{
    // m_next runs on, so a late picture from before the clearing matches no newer frame.
    m_frames.clear();
    m_times.clear();
    m_haveLast = false;
    m_presentation = false;
}

} // namespace vq
