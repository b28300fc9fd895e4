// The adapter records that the device tests fill, with the texts they point to, alive as
// long as the test: a connection to the simulated recorder's account, a live preview of
// its stream and a record play of its recording day.
#pragma once

#include "adapter/QZKAdapter.h"
#include "adapter/QZKAdapterTypes.h"

#include "adapter_device_fixture.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace vqdevicetest {

// The day of the recorder's media frames (their times start at 2023-11-14 22:13:20 UTC).
inline DateTime RecordingDay(bool end)
{
    DateTime t{};
    t.year = 2023;
    t.month = 11;
    t.day = 14;
    t.hour = end ? 23 : 0;
    t.minute = end ? 59 : 0;
    t.second = end ? 59 : 0;
    return t;
}

struct Records {
    char address[64] = {};
    char userName[32] = {};
    char password[64] = {};
    QZKNetConnectionParam connection{};
    QZKNetPreviewParam preview{};
    QZKNetRecordPlayParam recordPlay{};

    // The account of RecorderConfig() at `host`:`port`, without reconnecting.
    void Connection(const std::string& host, int port, void* user, QObject* receiver)
    {
        std::snprintf(address, sizeof address, "%s", host.c_str());
        std::snprintf(userName, sizeof userName, "%s", kUser);
        std::snprintf(password, sizeof password, "%s", kPassword);
        connection = QZKNetConnectionParam{};
        connection.address = address;
        connection.port = port;
        connection.userName = userName;
        connection.password = password;
        connection.reconnect = 0;
        connection.option = 0;
        connection.user = user;
        connection.receiver = receiver;
    }

    // Channel `channel`'s stream over TCP (the network record's first 8 bytes: u32
    // channel, stream type 1, content 2, time position 3), without reconnecting.
    void Preview(unsigned channel, void* user, QObject* receiver, int buffering)
    {
        unsigned char stream[8] = {};
        std::memcpy(stream, &channel, 4);
        stream[4] = 1;
        stream[5] = 2;
        stream[6] = 3;
        preview = QZKNetPreviewParam{};
        std::memcpy(&preview.stream, stream, sizeof stream);
        preview.protocol = 0;
        preview.reconnect = 0;
        preview.user = user;
        preview.receiver = receiver;
        preview.buffering = buffering;
    }

    // Channel 0, any record type, the whole recording day.
    void RecordPlay(void* user, QObject* receiver)
    {
        recordPlay = QZKNetRecordPlayParam{};
        recordPlay.channel = 0;
        recordPlay.recordType = 0;
        recordPlay.begin = RecordingDay(false);
        recordPlay.end = RecordingDay(true);
        recordPlay.user = user;
        recordPlay.receiver = receiver;
    }
};

// A test with a connection through the adapter to a simulated recorder; the window of
// the connection's events is the test's. The connection ends with the test.
class ConnectedTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (m_handle)
            QZKAdapterConnectionStop(m_handle);
        m_handle = nullptr;
        m_rec.Stop();
    }

    // The recorder with `cfg`, and a connection to it that has logged in (1000 with 101
    // at the window).
    void Connect(const Json::Value& cfg = RecorderConfig(4))
    {
        ASSERT_TRUE(m_rec.Start(cfg));
        m_records.Connection(m_rec.address(), m_rec.port(), &m_connectionUser, &m_window);
        m_handle = QZKAdapterConnectionStart(0, &m_records.connection);
        ASSERT_NE(m_handle, nullptr);
        ASSERT_TRUE(Until([&] { return m_window.Count(kZKEventConnection, 101) > 0; })) << "no login (1000 with 101)";
    }

    vqnettest::SimRec m_rec;
    Records m_records;
    Window m_window;
    int m_connectionUser = 0;
    void* m_handle = nullptr;
};

} // namespace vqdevicetest
