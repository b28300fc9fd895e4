// Starts the library's process-wide holders and pools in the order of the library's
// set-up (first-generation log, watchdog, first-generation io pool, second-generation
// log, second-generation io pool) and stops them in the order of its tear-down, with all
// files in a fresh folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "media_fixture.h"

class P2PLibraryFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string v0_log_path() const { return dir_->file("p2p_v0.log"); }
    std::string v1_log_path() const { return dir_->file("p2p_v1.log"); }
    std::string timeout_log_path() const { return dir_->file("p2p_timeout.log"); }

    // Shorter than the 500 ms of the library, to keep tests fast.
    std::chrono::milliseconds tick_ = std::chrono::milliseconds(100);
    std::unique_ptr<vqtest::TempDir> dir_;
};
