// The first generation's event loop with its thread. Every first-generation socket, timer
// and posted task of an object lives on the io_service the object was built with.
#pragma once

#include "core/common/event_loop.h"

namespace vq_p2p {

class io_service : public event_loop {
public:
    io_service() = default;
    ~io_service() override;

protected:
    void report_exception(const char* what) override;
};

} // namespace vq_p2p
