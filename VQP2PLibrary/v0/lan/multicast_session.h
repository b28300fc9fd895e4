// One LAN search socket: a UDP client bound to one local interface endpoint and joined to
// the search group. It sends the searches its manager gives it and a keep-alive, reads
// the devices' sealed replies and hands the first usable address of a reply, with the
// device's services, to the top-level session that asked (connect mode 5).
//
// Beyond the plain rules:
// - the address taken from a reply's entry is its `ip` only when that lies in the subnet
//   of the interface that received the reply; otherwise the sender's address is used, so
//   a reply cannot send the application's bytes elsewhere;
// - the derived key and the plaintext are cleared once used;
// - the ready report is not made by a session that has already stopped.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "v0/net/udp_client.h"
#include "v0/session/map_info.h"

namespace vq_p2p {

class client_manager_multicast;
class p2p_session_base;

// One search: who asked, under which number, for which id, with which salt.
struct _info_multicast_ {
    std::weak_ptr<p2p_session_base> session;
    std::uint32_t session_number = 0;
    std::string id;
    std::string hash_iot;  // SHA-256 of id, 32 bytes
    std::string salt;      // 32 random bytes
    int timeout_ms = 0;    // stored, not read by the search
};

// The IPv4 subnet of the interface a reply came in on (address and mask in host order);
// `known` false when no interface matched, and then no reply address is trusted.
struct lan_subnet {
    bool known = false;
    std::uint32_t address = 0;
    std::uint32_t mask = 0;
    bool contains(std::uint32_t host_order) const { return known && (host_order & mask) == (address & mask); }
};

// The subnet of the local interface with this IPv4 address, or, for the any address, of
// the interface whose subnet holds `sender` (getifaddrs).
lan_subnet find_interface_subnet(const boost::asio::ip::address_v4& local, const boost::asio::ip::address_v4& sender);

// A reply's `ip` text as it is used: exactly 15 characters, three dots and no letter are
// read part by part the way atoi does and printed "%d.%d.%d.%d"; any other text unchanged.
std::string normalize_reply_ip(const std::string& ip);

class multicast_session : public udp_client {
public:
    multicast_session(io_service& service, const std::shared_ptr<client_manager_multicast>& manager);
    ~multicast_session() override;

    void stop(unsigned int code);
    using udp_client::stop;

    void search_one_id(const _info_multicast_& info);
    void remove_session_base(std::uint32_t session_number);

    // One datagram: 22 BB and the search request; 0, the buffer's error or -14.
    static int packer(buffer& buf, std::uint32_t session_number, const std::string& hash_iot,
                      const std::string& salt);
    // hash_iot = SHA-256 of text; salt = 32 bytes from the cryptographic generator.
    static void generate_hash_iot_and_salt(const std::string& text, std::string& hash_iot, std::string& salt);
    // The reply key: HKDF-Extract(salt[0..32), id), then HKDF-Expand(PRK, label, 32).
    static bool derive_key_iv(const std::string& id, const std::string& salt, std::string& key);

    void decode_and_parse(std::string& reply, const _info_multicast_& entry, std::string&& sender_address);

    // The interface subnet that decides whether a reply's `ip` is trusted; found at the
    // session's start, set by tests that read replies without a socket.
    void set_receiving_subnet(const lan_subnet& subnet)
    {
        subnet_ = subnet;
        subnet_fixed_ = true;
    }
    // Session numbers of the searches held, and their records (io thread, or a session
    // that is not running).
    std::vector<std::uint32_t> search_numbers() const;
    const std::map<std::uint32_t, _info_multicast_>& search_table() const { return search_table_; }
    const std::string& keep_alive_salt() const { return salt_; }
    void set_tick(std::chrono::milliseconds tick) { tick_ = tick; }

protected:
    int packer(buffer& buf) override;
    int unpacker(buffer& buf, udp::endpoint& sender) override;
    int unpacker_buffers(buffer& buf) override;
    int packer_heart_beat(buffer& buf) override;
    int handle_connect_status(connect_status status) override;
    void sub_clear_all() override;

private:
    template <class... Args>
    void log_for(const std::string& id, spdlog::level::level_enum level, fmt::format_string<Args...> format,
                 Args&&... args) const
    {
        log_object(level, this, id, type_, format, std::forward<Args>(args)...);
    }

    std::weak_ptr<client_manager_multicast> manager_;
    bool ready_reported_ = false;
    bool failure_reported_ = false;
    std::string hash_iot_;
    std::string salt_;
    std::map<std::uint32_t, _info_multicast_> search_table_;
    lan_subnet subnet_;
    bool subnet_fixed_ = false;
};

} // namespace vq_p2p
