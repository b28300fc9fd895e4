// The simulated world of v1_path_world.h with a session front end of the world's device id,
// started and connected (the router lists the device online): the end-to-end cases of the
// session and its mapped port.
#pragma once

#include <memory>

#include <gtest/gtest.h>
#include <json/json.h>

#include "recording_client_net.h"
#include "v1/session/session_p2p.h"
#include "v1_path_world.h"

class V1SessionWorld : public V1PathWorld {
protected:
    // After the world's set-up.
    void StartSession()
    {
        session_ = std::make_shared<vq_p2p_v1::session_p2p>(p2ptest::V1Loop(), p2ptest::kWorldDid, nullptr);
        ASSERT_EQ(session_->start_outside(Json::Value()), 0);
        ASSERT_EQ(session_->start_connect(nullptr), 0) << "the router says the device is online";
    }
    // Stops the session, then the world.
    void TearDownSessionWorld()
    {
        if (session_)
            session_->stop_outside();
        session_.reset();
        TearDownWorld();
    }

    std::shared_ptr<vq_p2p_v1::session_p2p> session_;
};
