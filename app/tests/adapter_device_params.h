// The parameter and pan-tilt-zoom requests of the adapter as the device tests call them:
// the caller's records of one call and, per operation, the main and sub code the recorder
// sees and whether the record bounds the wait for an answer.
#pragma once

#include "adapter/QZKAdapter.h"

#include "VQNetDevice.h"

#include <cstdint>
#include <cstring>

namespace vqdevicetest {

// The caller's records of one round, alive for the whole round. Records that carry a
// time-out wait 1.5 s for an answer that does not come.
struct ParamRecords {
    std::uint8_t block[12] = {12, 0, 0, 0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8};
    std::uint8_t param[32] = {};
    std::uint8_t raw[5] = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5};
    std::uint8_t result[64] = {};
    VQNetQueryParamParam query{};
    VQNetQueryParamParamEx queryEx{};
    VQNetQueryTemporaryParamParam temporary{};
    VQNetSetParamParam set{};
    VQNetSetParamParamEx setEx{};
    PTZControlReq ptz{};

    ParamRecords()
    {
        std::memcpy(param, block, sizeof block);
        query.type = 5;
        query.param = param;
        query.size = sizeof param;
        query.timeout_ms = 1500;
        queryEx.type = 6;
        queryEx.param = param;
        queryEx.size = sizeof param;
        queryEx.timeout_ms = 1500;
        temporary.main_type = 503;
        temporary.sub_type = 7;
        temporary.data = raw;
        temporary.length = sizeof raw;
        temporary.result = result;
        temporary.result_size = sizeof result;
        set.type = 8;
        set.block = block;
        set.timeout_ms = 1500;
        setEx.main_code = 504;
        setEx.sub_code = 9;
        setEx.data = raw;
        setEx.length = sizeof raw;
        ptz.size = sizeof ptz;
        ptz.data[0] = 0x77;
    }
};

struct ParamCall {
    const char* name;
    int main; // the main code the recorder sees
    int sub;
    bool hasTimeout; // the record bounds the wait for an answer
    int (*call)(void* handle, ParamRecords& r);
};

inline const ParamCall kParamCalls[] = {
    {"QueryParam", 211, 5, true, [](void* h, ParamRecords& r) { return QZKAdapterQueryParam(h, &r.query); }},
    {"QueryParamEx", 211, 6, true, [](void* h, ParamRecords& r) { return QZKAdapterQueryParamEx(h, &r.queryEx); }},
    {"QueryDefaultParam", 217, 5, true,
     [](void* h, ParamRecords& r) { return QZKAdapterQueryDefaultParam(h, &r.query); }},
    {"QueryDefaultParamEx", 217, 6, true,
     [](void* h, ParamRecords& r) { return QZKAdapterQueryDefaultParamEx(h, &r.queryEx); }},
    {"SetParam", 216, 8, true, [](void* h, ParamRecords& r) { return QZKAdapterSetParam(h, &r.set); }},
    {"QueryTemporaryParam", 503, 7, false,
     [](void* h, ParamRecords& r) { return QZKAdapterQueryTemporaryParam(h, &r.temporary); }},
    {"SetParamEx", 504, 9, false, [](void* h, ParamRecords& r) { return QZKAdapterSetParamEx(h, &r.setEx); }},
    {"PTZControl", 101, 3, false, [](void* h, ParamRecords& r) { return QZKAdapterPTZControl(h, 3, &r.ptz); }},
};

} // namespace vqdevicetest
