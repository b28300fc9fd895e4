// The login record of one device connection: where the device is, how to log in, whom
// to tell, and what the login found out. Copies are deep; a move leaves the source's
// texts empty; every copy cleanses its secrets when it goes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vqnet {

struct dev_login_fields {
    std::string ip_or_id;
    int port = 0;
    std::string log_dev;
    std::string real_ip_or_id;
    int real_port = 0;
    std::string user;
    std::string password;
    std::string protocol;
    std::string requested_protocol;
    std::string oem_type;
    int oem_type_int = 0;
    int login_option = 0;
    bool reconnect = true;
    std::string remote_terminal_info;
    std::string uid_hash;
    bool enable_http_api_version_check = false;
    bool enable_new_cgi_check = false;
    bool option_cgi = false;
    bool cgi_supported = false;
    bool own_p2p = false;
    bool via_agent = false; // the login found the device through the peer-to-peer agent
    bool by_device_id = false; // the login names a device id (a directory, DDNS or the agent finds it)
    std::string named_pin_key; // the pin name of the recorder as the login names it
    // That name, then the addresses it resolves to with the login's port: the recorder's
    // pins and SRP-6 records are looked up and kept under these.
    std::vector<std::string> own_names;
    bool srp_only = false;  // the login may run over TLS only: a binary road only through SRP-6
    bool support_new_schedule = false;
    void* callback_a = nullptr;
    void* callback_b = nullptr;
    void* user_data = nullptr;
    void* alarm_callback = nullptr;
    void* message_callback = nullptr;
    void* login_text_callback = nullptr;
    void* message_callback_ex = nullptr;
    int login_value = 0;
    int mode_flag = 0;
    int crypto_mode = 0;
    std::string cookie;
    std::string csrf_token;
    std::uint8_t enable_encryption = 0;
    std::uint8_t password_enc = 0;
    std::string default_username;
    std::uint8_t support_recover_password = 0;
    std::uint8_t use_recover_password = 0;
    int channel_num = 0;
    int analog_channel_num = 0;
    std::string extra_json;
    std::uint8_t activation_pwd = 0;
    std::uint8_t syn_activation_pwd_enable = 0;
    std::uint8_t bHas_default_connect_pwd = 0;
    std::uint8_t bHas_system_default_pwd = 0;
    std::uint8_t recover_password_need_authentication = 0;
    std::uint8_t set_recover_password_flag = 0;
    std::uint8_t set_recover_password_enable = 0;
    std::string login_extra_json;
};

struct dev_login_info : dev_login_fields {
    dev_login_info() = default;
    dev_login_info(const dev_login_info& other) = default;
    dev_login_info(dev_login_info&& other) noexcept;
    dev_login_info& operator=(const dev_login_info& other);
    dev_login_info& operator=(dev_login_info&& other) noexcept;
    ~dev_login_info();

    // The device a first-contact TLS key is pinned under: its id when the login names one
    // (a directory, DDNS or the peer-to-peer agent finds it, whatever the login type; an
    // own-p2p login always does), never the agent's local port, which changes from one
    // mapping to the next, nor the address a plain-text directory answer gave; empty
    // otherwise (address and port).
    std::string tls_pin_id() const { return via_agent || own_p2p || by_device_id ? ip_or_id : std::string(); }

private:
    // Cleanses the secrets held now (password, cookie, csrf token).
    void cleanse_secrets();
    // Empties every text (the state a move leaves behind).
    void clear_texts();
};

} // namespace vqnet
