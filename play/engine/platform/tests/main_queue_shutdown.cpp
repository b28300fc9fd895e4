// Linked into the test programs that use X views: the library ends its main queue when
// it is released, and these tests do the same before the process exits, so no library
// thread still services the X connection while the process tears down.
#include <gtest/gtest.h>

#include "platform/vq_main_queue.h"

namespace {

class MainQueueShutdown : public ::testing::Environment {
public:
    void TearDown() override { vqplat::main_queue().shutdown(); }
};

const ::testing::Environment* const kMainQueueShutdown =
    ::testing::AddGlobalTestEnvironment(new MainQueueShutdown);

} // namespace
