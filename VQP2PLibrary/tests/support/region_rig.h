// What the region tests drive a first-generation region with: the texts of a server list
// and of an initial list, and a rig that makes regions with recording IoT links on the
// pool's io thread, reads them there, and stops every region it made.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "support/recording_iot_link.h"
#include "v0/common/io_service.h"
#include "v0/common/io_service_pool.h"
#include "v0/server/session_iot_region.h"
#include "v0/session/caller_code.h"

namespace p2ptest {

// JSON on one line, as a list server writes it.
inline std::string CompactJson(const Json::Value& v)
{
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "";
    return Json::writeString(writer, v);
}

// A region's server list: its id and the address of each OEM code.
inline Json::Value RegionServerList(unsigned id, const std::vector<std::pair<std::string, std::string>>& servers)
{
    Json::Value v(Json::objectValue);
    v["id"] = id;
    for (const auto& [oem, address] : servers)
        v[oem] = address;
    return v;
}

// An initial list naming region `code` (its letter in decimal) with `reply` as its text.
inline std::string InitialServerList(const std::string& code, const std::string& reply)
{
    Json::Value v;
    v["server_list"][code] = reply;
    return CompactJson(v);
}

class RegionRig {
protected:
    void OpenRig() { io_ = &vq_p2p::io_service_pool::instance().get_io_service(); }
    // Stops every region made (on the io thread) and lets them go.
    void StopRegions()
    {
        for (auto& r : regions_)
            On([&] { r->stop(vq_p2p::CALL_BY_STOP); });
        regions_.clear();
        region_.reset();
    }
    void On(const std::function<void()>& task) { ASSERT_EQ(io_->sync_post(task), 0); }
    template <class T>
    T Get(const std::function<T()>& read)
    {
        T value{};
        On([&] { value = read(); });
        return value;
    }
    std::uint32_t Fetches() { return Get<std::uint32_t>([&] { return region_->requests_started(); }); }
    // The OEM codes of the region's current list.
    std::vector<std::string> Servers()
    {
        return Get<std::vector<std::string>>([&] {
            std::vector<std::string> keys;
            for (const auto& [oem, entry] : region_->servers())
                keys.push_back(oem);
            return keys;
        });
    }

    vq_p2p::io_service* io_ = nullptr;
    std::shared_ptr<RecordingIotFactory> factory_ = std::make_shared<RecordingIotFactory>();
    std::shared_ptr<vq_p2p::session_iot_region> region_;
    std::vector<std::shared_ptr<vq_p2p::session_iot_region>> regions_;
};

} // namespace p2ptest
