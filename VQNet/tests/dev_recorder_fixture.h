// The fixture of the device-job tests against the simulated recorder: the network library
// started for HTTP in the test's own folder, the recorder and the caller's connection to
// it, stopped when the test ends (the connection first, the library last). `Base` is
// ::testing::Test or a ::testing::TestWithParam.
#pragma once

#include <gtest/gtest.h>

#include "VQNet.h"
#include "media_fixture.h"
#include "net_http_fixture.h"
#include "simrec_process.h"

namespace vqnettest {

template <class Base = ::testing::Test>
class DevRecorderTest : public Base {
protected:
    void SetUp() override { ASSERT_TRUE(StartNetForHttp(m_dir)); }
    void TearDown() override
    {
        VQNetConnectionStop(&m_conn);
        m_rec.Stop();
        StopNetForHttp();
    }

    vqtest::TempDir m_dir;
    SimRec m_rec;
    void* m_conn = nullptr;
};

} // namespace vqnettest
