// The adapter's requests whose records carry no time-out, against a simulated recorder
// that never answers them: each waits the network library's own time-out (25 s) and then
// gives 1, as a refusal does.
#include "adapter/QZKAdapter.h"

#include "adapter_device_params.h"
#include "adapter_device_records.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace {

using vqdevicetest::kParamCalls;
using vqdevicetest::ParamCall;
using vqdevicetest::ParamRecords;

class AdapterDeviceUnanswered : public vqdevicetest::ConnectedTest {};

TEST_F(AdapterDeviceUnanswered, RequestsWithoutTimeOutGiveOneAfterTheLibrarysTimeOut)
{
    Json::Value cfg = vqdevicetest::RecorderConfig(4);
    for (const ParamCall& c : kParamCalls)
        if (!c.hasTimeout)
            cfg["handlers"][std::to_string(c.main)]["silent"] = true;
    ASSERT_NO_FATAL_FAILURE(Connect(cfg));
    for (const ParamCall& c : kParamCalls) {
        if (c.hasTimeout)
            continue;
        ParamRecords r;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.call(m_handle, r), 1) << c.name;
        const auto waited = std::chrono::steady_clock::now() - start;
        EXPECT_GE(waited, std::chrono::seconds(20)) << c.name << ": the answer was waited for";
        EXPECT_EQ(vqdevicetest::Received(m_rec, c.main).size(), 1u) << c.name;
    }
}

} // namespace
