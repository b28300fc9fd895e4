// A router link that does nothing, for the fuzz targets that drive a router record with
// what a link would hand it: the record only asks its link for a name and a status.
#pragma once

#include <string>
#include <utility>

#include "v1/iot/iot_info.h"

namespace vq_p2p_v1 {

class link_stand_in : public iot_link {
public:
    explicit link_stand_in(std::string name) : name_(std::move(name)) {}
    void set_router_domain(const std::string&) override {}
    void init_ssl(bool, bool, bool, const std::string&) override {}
    void set_record_local_address(bool) override {}
    void start_private(const char*, unsigned) override {}
    void send_in_loop(buffer&&) override {}
    void stop_post(const char*, bool) override {}
    client_status status() const override { return status_; }
    const std::string& name() const override { return name_; }
    client_status status_ = client_status::uninitialized;

private:
    std::string name_;
};

} // namespace vq_p2p_v1
