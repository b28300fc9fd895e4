// Month and day search replies as a device may send them: the first byte picks the search
// (month per day, month list, day search types 1 to 5) and the status (200, 400 or 500),
// the rest is the reply body. Whatever it holds, the search ends with exactly one report
// and every record handed out has its own size; a body over the search answer's bounds
// (counted on the value it builds, not by the library's own count) hands out nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_json_built.h"
#include "vq_search/record_search_reply.h"

namespace {

int g_terminal = 0;
int g_handed = 0; // days, records or refusals handed out

void OnDay(const VQNetRecordMonthDay* day, void*)
{
    if (!day)
        ++g_terminal;
    else if (day->size != 12 || day->day == 0)
        std::abort();
    else
        ++g_handed;
}

void OnMonthList(const VQNetRecordMonthDay* days, std::uint32_t count, void*)
{
    ++g_terminal;
    if (days && count > 0)
        ++g_handed;
    for (std::uint32_t i = 0; days && i < count; ++i)
        if (days[i].size != 12)
            std::abort();
}

void OnRefusal(const VQNetRecordSearchRefusal* r, void*)
{
    ++g_terminal;
    ++g_handed;
    if (r->no_permission != 1)
        std::abort();
}

void OnItem(const void* item, void*)
{
    if (!item) {
        ++g_terminal;
        return;
    }
    ++g_handed;
    std::uint32_t size;
    std::memcpy(&size, item, 4);
    if (size != 56 && size != 76)
        std::abort();
}

void OnItemList(const void* items, std::uint32_t count, void*)
{
    ++g_terminal;
    if (!items)
        return;
    if (count > 0)
        ++g_handed;
    std::uint32_t size;
    std::memcpy(&size, items, 4);
    for (std::uint32_t i = 0; i < count; ++i) {
        const auto* p = static_cast<const std::uint8_t*>(items) + std::size_t{i} * size;
        std::uint32_t own;
        std::memcpy(&own, p, 4);
        if (own != size)
            std::abort();
        if (size == 84) {
            const char* text = reinterpret_cast<const VQNetRecordDayItemV2*>(p)->record_type_arr;
            if (text && std::strlen(text) == 0)
                std::abort();
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1)
        return 0;
    const unsigned pick = data[0] % 7;
    const unsigned status = data[0] / 7 % 3 == 0 ? 200 : data[0] / 7 % 3 == 1 ? 400 : 500;
    const std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    g_terminal = 0;
    g_handed = 0;
    if (pick < 2) {
        VQNetQueryRecordFileByMonthParam r{};
        r.date[0] = 0xE8;
        r.date[1] = 0x07;
        r.date[2] = 2;
        r.day_callback = pick == 0 ? reinterpret_cast<void*>(&OnDay) : nullptr;
        r.month_callback = reinterpret_cast<void*>(&OnMonthList);
        r.refusal_callback = reinterpret_cast<void*>(&OnRefusal);
        vqnet::month_search_reply(r, true, status, body);
    } else {
        VQNetQueryRecordFileByDayParam r{};
        r.search_type = static_cast<std::int32_t>(pick - 1);
        r.result_callback = r.search_type <= 2 ? reinterpret_cast<void*>(&OnItem) : reinterpret_cast<void*>(&OnItemList);
        r.refusal_callback = reinterpret_cast<void*>(&OnRefusal);
        vqnet::day_search_reply(r, true, status, body);
    }
    if (g_terminal != 1)
        std::abort();
    if (g_handed > 0 && fuzzjson::over_bounds(body, vqnet::kRecordSearchJsonBounds))
        __builtin_trap();
    return 0;
}
