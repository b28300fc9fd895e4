// Recording stand-ins of what a router record and a region lookup talk to: the rendezvous
// link (made through the process-wide link factory), a waiting session and the rendezvous
// manager. Each records every call in order; the link's status is set by the test.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "v1/iot/rendezvous_port.h"

namespace p2ptest {

class RecordingLink : public vq_p2p_v1::iot_link {
public:
    explicit RecordingLink(std::string name) : name_(std::move(name)) {}

    void set_router_domain(const std::string& domain) override { router_domain = domain; }
    void init_ssl(bool verify, bool check_host, bool server_name, const std::string& extension) override
    {
        ssl = {verify, check_host, server_name, extension};
    }
    void set_record_local_address(bool on) override { record_local_address = on; }
    void start_private(const char* msg, unsigned delay_ms) override { starts.emplace_back(msg ? msg : "", delay_ms); }
    void send_in_loop(vq_p2p_v1::buffer&& frame) override;
    void stop_post(const char* msg, bool by_outside) override { stops.emplace_back(msg ? msg : "", by_outside); }
    vq_p2p_v1::client_status status() const override { return status_; }
    const std::string& name() const override { return name_; }

    void set_status(vq_p2p_v1::client_status s) { status_ = s; }

    std::string router_domain;
    std::tuple<bool, bool, bool, std::string> ssl{false, false, false, "<unset>"};
    bool record_local_address = false;
    std::vector<std::pair<std::string, unsigned>> starts;
    std::vector<std::pair<std::string, bool>> stops;
    std::vector<std::string> sent; // frames as queued (empty frames included)
    std::vector<std::string> sent_desc;

private:
    std::string name_;
    vq_p2p_v1::client_status status_ = vq_p2p_v1::client_status::uninitialized;
};

// Installs a link factory that makes RecordingLinks (or none, when `fail` is set) and keeps
// them; the destructor removes the factory.
class LinkFactoryScope {
public:
    explicit LinkFactoryScope(bool fail = false);
    ~LinkFactoryScope();
    std::vector<std::shared_ptr<RecordingLink>> links() const;
    std::shared_ptr<RecordingLink> last() const;

private:
    struct State {
        mutable std::mutex mutex;
        std::vector<std::shared_ptr<RecordingLink>> links;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// One online report: (code) has count 0 and record id 0.
struct OnlineReport {
    int code;
    std::uint32_t count;
    std::uint32_t record_id;
    bool operator==(const OnlineReport& o) const
    {
        return code == o.code && count == o.count && record_id == o.record_id;
    }
};

class RecordingSession : public vq_p2p_v1::online_listener {
public:
    void handle_id_online_status(int code) override;
    void handle_id_online_status(int code, std::uint32_t count, std::uint32_t record_id) override;
    std::vector<OnlineReport> reports() const;

private:
    mutable std::mutex mutex_;
    std::vector<OnlineReport> reports_;
};

class RecordingManager : public vq_p2p_v1::rendezvous_port {
public:
    struct Check {
        std::string did;
        std::uint32_t session_id;
        std::vector<std::string> codes;
    };
    void start_check_online(const vq_p2p_v1::online_query& query, const std::vector<std::string>& codes) override;
    void set_sub_three(const std::string& did, const std::string& code) override;
    void update_stun_parallel_count(std::uint32_t easy, std::uint32_t interval) override;

    std::vector<Check> checks() const;
    std::vector<std::pair<std::string, std::string>> sub_three() const;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> counts() const;

private:
    mutable std::mutex mutex_;
    std::vector<Check> checks_;
    std::vector<std::pair<std::string, std::string>> sub_three_;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> counts_;
};

} // namespace p2ptest
