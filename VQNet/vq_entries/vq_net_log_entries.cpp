// The C entries that set up logging without the settings file.
#include <cstring>
#include <string>

#include "VQNet.h"
#include "vq_common/global_config.h"
#include "vq_common/vq_net_log.h"
#include "vq_tunnel/Singleton.h"
#include "vq_tunnel/VQP2PTunnel.h"

void VQNetInitLog(const VQNetLogParam* param)
{
    if (param == nullptr || vqnet::log_file_is_open())
        return;
    for (std::size_t i = 0; i < vqnet::kLogSwitchCount; ++i)
        vqnet::kLogSwitches[i].flag->store(param->switches[i] != 0);
    const std::string path(param->log_path, strnlen(param->log_path, sizeof(param->log_path)));
    if (!path.empty())
        vqnet::log_file_open_if_none(path);
    if (param->log_dir != nullptr)
        vqnet::global_config::instance().set_log_dir_once(std::string(param->log_dir) + '/');
}

void VQNetEnableConsoleLog(int on)
{
    vqnet::global_config::instance().console_log = (on & 0xFF) != 0;
    // The peer-to-peer library's console output follows, but only through an adapter that
    // already exists: this switch never starts the agent.
    vqnet::Singleton<vqnet::CVQP2PTunnel>::with_existing([](vqnet::CVQP2PTunnel& tunnel) { tunnel.EnableConsoleLog(); });
}
