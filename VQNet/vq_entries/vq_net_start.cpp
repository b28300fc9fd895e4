/*
 * Starts and releases the library under one lock. A start applies the trust and log settings of
 * VQNet.ini before the network pool runs; a release stops the pool, then flushes the pins and
 * closes the log. g_started turns a repeated start into a plain success, while the guard of the C
 * entries asks the pool itself, so a bare vq_net_init, which leaves g_started alone, opens them
 * too.
 */
#include "vq_entries/vq_net_start.h"

#include <mutex>

#include "VQNet.h"
#include "vq_common/cert_pins.h"
#include "vq_common/global_config.h"
#include "vq_common/home_path.h"
#include "vq_common/vq_net_ini.h"
#include "vq_common/vq_net_log.h"

namespace vqnet {

namespace {

const char kSettingsFileName[] = "/VQNet.ini";

// Start and release follow one another, never overlap.
std::mutex& start_lock()
{
    static std::mutex lock;
    return lock;
}
bool g_started = false;

// Takes the log settings of VQNet.ini; a missing or malformed file changes nothing.
void apply_settings_file(const std::string& path)
{
    const std::optional<net_ini_settings> settings = read_net_ini(path);
    // Runs without a readable file as well: the default trust settings are then put in place, so
    // those of an earlier start do not linger.
    set_tls_trust_settings(settings ? settings->tls : tls_trust_settings());
    if (!settings)
        return;
    for (std::size_t i = 0; i < kLogSwitchCount; ++i)
        kLogSwitches[i].flag->store(settings->switches[i]);
    if (settings->log_path.empty())
        return;
    log_file_open(settings->log_path);
    const std::string folder = log_folder_of(settings->log_path);
    if (!folder.empty())
        global_config::instance().set_log_dir_once(folder);
}

} // namespace

int start_library(const std::string& home)
{
    std::lock_guard<std::mutex> lock(start_lock());
    if (g_started)
        return VQNET_INIT_OK;
    apply_settings_file(home + kSettingsFileName);
    // A failure leaves g_started false, so the next call reads the settings file again and makes a
    // new attempt.
    if (vq_net_init(nullptr) != 0)
        return VQNET_INIT_FAILED;
    g_started = true;
    return VQNET_INIT_OK;
}

int release_library()
{
    std::lock_guard<std::mutex> lock(start_lock());
    // The pool stops first, so that the flush and the closing of the log come after the network
    // work has ended.
    vq_net_uninit(nullptr);
    cert_pins::instance().flush(); // pins and records held in memory reach the file
    log_file_close();
    g_started = false;
    return 0;
}

bool entry_refused_before_start(const char* entry)
{
    if (net_pool().running())
        return false;
    vqnet_log_module(VQNET_LOG_ERR, VQNET_MOD_IMPORTANT, "%s refused: the library is not started\n", entry);
    return true;
}

bool library_started()
{
    std::lock_guard<std::mutex> lock(start_lock());
    return g_started;
}

} // namespace vqnet

int VQNetInit(void)
{
    return vqnet::start_library(get_ios_home_path());
}

int VQNetRelease(void)
{
    return vqnet::release_library();
}

int vq_net_init(const void*)
{
    return vqnet::net_pool().start() ? 0 : -1;
}

int vq_net_uninit(const void*)
{
    vqnet::net_pool().stop();
    return 0;
}
