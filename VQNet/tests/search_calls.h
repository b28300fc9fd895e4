// What a record search handed to its callbacks, written down as one text per call (the
// tests compare the summary), and how many of them ended the search.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "VQNet.h"

namespace vqnettest {

// Turns the C callbacks of a record search into text entries that a test can compare. Attach puts
// this object into the request as user data; the static callbacks cast it back, format what they
// got and pass it to Add, which stores the entry and counts it if it ended the search. A null item
// or day ends a per-item search, while a list or a refusal ends it with its single call. One mutex
// guards entries and count, so a test may wait and read while callbacks arrive on another thread.
class SearchCalls {
public:
    void Attach(VQNetQueryRecordFileByMonthParam& r, bool per_day, bool list, bool refusal)
    {
        // The callbacks get back this bare pointer, so the object must stay in place and outlive
        // the search.
        r.user_data = this;
        // A callback that is not wanted is set to null, which also clears what the record held
        // before.
        r.day_callback = per_day ? reinterpret_cast<void*>(&OnDay) : nullptr;
        r.month_callback = list ? reinterpret_cast<void*>(&OnMonthList) : nullptr;
        r.refusal_callback = refusal ? reinterpret_cast<void*>(&OnRefusal) : nullptr;
    }
    // The result callback of the record's search type (1 and 2 per item, else a list).
    void Attach(VQNetQueryRecordFileByDayParam& r, bool refusal)
    {
        r.user_data = this;
        r.result_callback = r.search_type == 1 || r.search_type == 2 ? reinterpret_cast<void*>(&OnItem)
                                                                      : reinterpret_cast<void*>(&OnItemList);
        r.refusal_callback = refusal ? reinterpret_cast<void*>(&OnRefusal) : nullptr;
    }

    // Joins the entries with "|" in order of arrival: one day and the end give "day 2024-01-05
    // t1|day end".
    std::string Summary()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::string s;
        for (const std::string& e : m_entries)
            s += (s.empty() ? "" : "|") + e;
        return s;
    }
    std::vector<std::string> Entries()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_entries;
    }
    // A count rather than a flag, so that a test can tell a search that ended twice from one that
    // ended once.
    int Terminal()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_terminal;
    }
    // True once the search has ended (within `ms`).
    bool WaitEnd(int ms = 20000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate is checked before the first wait, so an end that came before this call
        // returns true at once.
        return m_cv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return m_terminal > 0; });
    }

    static std::string Date(const DateTime& t)
    {
        char text[40];
        std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t.year, t.month, t.day, t.hour, t.minute,
                      t.second);
        return text;
    }

    // One result record as text, by its size field (56, 76 or 84 bytes).
    static std::string Item(const void* p)
    {
        std::uint32_t size = 0;
        // The callback passes an untyped pointer; the first four bytes give the size, which
        // decides the structure to read.
        std::memcpy(&size, p, 4);
        char text[256];
        std::string s;
        if (size == sizeof(VQNetRecordDayItem)) {
            VQNetRecordDayItem i;
            std::memcpy(&i, p, sizeof i);
            std::snprintf(text, sizeof text, "56 %s..%s t%u s%u ex%d,%d,%d,%d", Date(i.start_time).c_str(),
                          Date(i.end_time).c_str(), i.record_type, i.file_size, i.record_type_ex[0],
                          i.record_type_ex[1], i.record_type_ex[2], i.record_type_ex[3]);
            s = text;
            if (i.lock)
                s += " lock";
            // The type text may fill its 8 bytes without a terminating null, so the length is
            // bounded.
            s += " new" + std::string(i.new_record_type, strnlen(i.new_record_type, 8));
            return s;
        }
        // Both larger records go through this layout; the V2 record then adds the text behind its
        // pointer, with "-" for null.
        VQNetRecordDayItemEx i;
        std::memcpy(&i, p, sizeof i);
        std::snprintf(text, sizeof text, "%u %s..%s t%u s%u id%u ev%u dst%u ex%d,%d,%d,%d", size,
                      Date(i.start_time).c_str(), Date(i.end_time).c_str(), i.record_type, i.file_size, i.record_id,
                      i.disk_event_id, i.dst_flag, i.record_type_ex[0], i.record_type_ex[1], i.record_type_ex[2],
                      i.record_type_ex[3]);
        s = text;
        if (i.lock)
            s += " lock";
        s += " new" + std::string(i.new_record_type, strnlen(i.new_record_type, 8));
        if (size == sizeof(VQNetRecordDayItemV2)) {
            const char* arr = static_cast<const VQNetRecordDayItemV2*>(p)->record_type_arr;
            s += std::string(" arr") + (arr ? arr : "-");
        }
        return s;
    }

private:
    void Add(std::string entry, bool terminal)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Entry and count change under the same lock, so a waiter that sees the end also finds the
        // entry that caused it.
        m_entries.push_back(std::move(entry));
        if (terminal)
            ++m_terminal;
        m_cv.notify_all();
    }
    static std::string Day(const VQNetRecordMonthDay& d)
    {
        char text[48];
        std::snprintf(text, sizeof text, "%04u-%02u-%02u t%u", d.year, d.month, d.day, d.record_type);
        // A wrong size field replaces the whole text, so the mismatch shows up in the compared
        // summary.
        return d.size == 12 ? text : "bad size";
    }
    static void OnDay(const VQNetRecordMonthDay* d, void* user)
    {
        static_cast<SearchCalls*>(user)->Add(d ? "day " + Day(*d) : "day end", d == nullptr);
    }
    static void OnMonthList(const VQNetRecordMonthDay* days, std::uint32_t count, void* user)
    {
        // Two days give "list 2: 2024-01-05 t1, 2024-01-06 t1"; a null pointer with count 0 gives
        // "list null 0".
        std::string s = "list ";
        if (!days)
            s += "null " + std::to_string(count);
        else {
            s += std::to_string(count) + ":";
            for (std::uint32_t i = 0; i < count; ++i)
                s += (i ? ", " : " ") + Day(days[i]);
        }
        static_cast<SearchCalls*>(user)->Add(s, true);
    }
    static void OnRefusal(const VQNetRecordSearchRefusal* r, void* user)
    {
        // A refusal counts as well formed only if its flag is exactly 1 and the reserved bytes are
        // all zero.
        bool zero = true;
        for (std::uint8_t b : r->reserved)
            zero = zero && b == 0;
        static_cast<SearchCalls*>(user)->Add(r->no_permission == 1 && zero ? "refusal" : "bad refusal", true);
    }
    static void OnItem(const void* item, void* user)
    {
        static_cast<SearchCalls*>(user)->Add(item ? Item(item) : "item end", item == nullptr);
    }
    static void OnItemList(const void* items, std::uint32_t count, void* user)
    {
        std::string s = "list ";
        if (!items)
            s += "null " + std::to_string(count);
        else {
            // The first record's own size is the step between records: with 76, the third one
            // starts at byte 152. A list must therefore hold records of one size.
            std::uint32_t stride = 0;
            std::memcpy(&stride, items, 4);
            s += std::to_string(count) + ":";
            for (std::uint32_t i = 0; i < count; ++i)
                s += (i ? ", " : " ") + Item(static_cast<const std::uint8_t*>(items) + i * stride);
        }
        static_cast<SearchCalls*>(user)->Add(s, true);
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<std::string> m_entries;
    int m_terminal = 0;
};

} // namespace vqnettest
